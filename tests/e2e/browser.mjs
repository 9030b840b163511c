// End-to-end check of the first pages: the real server on a free loopback
// port, driven by headless Chromium through playwright-core.
//
//   node tests/e2e/browser.mjs <build folder>
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium or playwright-core).
// Screenshots go to <build folder>/e2e-screens/.
import { execFileSync } from 'node:child_process';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { check, CheckFailed, clickAndLoad, expectPath, expectText, onPhone, readYaml, runChecks, signIn, sleep, STEP_TIMEOUT_MS, textOf }
  from './harness.mjs';

async function run(ctx) {
  const { browser, base, screens, yamlFile } = ctx;
  const shot = async (page, name) => {
    const file = path.join(screens, name);
    await page.screenshot({ path: file, fullPage: true });
    console.log(`e2e: screenshot ${file}`);
  };
  const yaml = await fsp.readFile(yamlFile, 'utf8');
  const adminEmail = readYaml(yaml, 'security', 'initial_admin_email');
  const adminPassword = readYaml(yaml, 'security', 'initial_admin_password');
  const newUserPassword = readYaml(yaml, 'security', 'new_user_password');
  check(adminEmail && adminPassword && newUserPassword,
        `security settings missing from ${yamlFile} after the first start`);

  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'it-IT' });
  const page = await context.newPage();
  ctx.page = page;
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  page.on('pageerror', (err) => ctx.scriptErrors.push(`${page.url()}: ${err.message}`));

  await ctx.step('sign-in page', async () => {
    await page.goto(`${base}/login`);
    check((await page.title()).includes('Accesso'), `unexpected title "${await page.title()}"`);
    check(await page.locator('nav.navbar').count() === 0, 'the sign-in page shows the navigation');
    const focused = await page.evaluate(() => document.activeElement && document.activeElement.name);
    check(focused === 'email', `the focus is on "${focused}", not on the e-mail field`);
    await shot(page, 'login.png');
  });

  await ctx.step('wrong password shows the error', async () => {
    await signIn(page, base, adminEmail, `${adminPassword}-sbagliata`);
    await expectText(page, '.alert-danger', 'Credenziali non valide');
    check(new URL(page.url()).pathname === '/login', `after a failed sign-in the page is ${page.url()}`);
  });

  await ctx.step('administrator signs in and sees the home page', async () => {
    await signIn(page, base, adminEmail, adminPassword);
    await expectPath(page, '/ui');
    const title = await page.title();
    check(title.includes('Home') && title.includes('Novatrio'), `unexpected home title "${title}"`);
    await expectText(page, 'h1', 'Benvenuto');
    await expectText(page, '#user-menu', 'Novatrio Amministratore');
    for (const label of ['Account amministratore personalizzato', 'Posta elettronica configurata',
                         'PEC configurata', 'Dati contabili dello studio']) {
      await expectText(page, '#setup-checklist', label);
    }
    // Fresh installation: the initial administrator still has its initial e-mail.
    const adminStep = page.locator('#setup-checklist .checklist-item').first();
    check(await adminStep.evaluate((el) => el.classList.contains('is-todo')), 'admin_ok shown as done on a fresh installation');
    check(await adminStep.locator('a[href="/utenti/1/edit"]').count() === 1, 'the administrator step does not link to /utenti/1/edit');
    await expectText(page, '#upgrade-status', 'Versione aggiornata');
    const address = await textOf(page, '#server-address');
    const port = new URL(base).port;
    check(new RegExp(`^http://\\d+\\.\\d+\\.\\d+\\.\\d+:${port}$`).test(address) || address === 'Verifica con ipconfig',
          `unexpected banner address "${address}"`);
    check(await page.locator('nav .nav-link.active').count() === 0, 'an area is highlighted on the home page');
  });

  await ctx.step('open work folder answers', async () => {
    await page.click('#open-work-dir');
    await page.waitForFunction(() => {
      const el = document.getElementById('open-work-dir-result');
      return el && el.textContent.trim() && !el.textContent.includes('in corso');
    });
    console.log(`e2e: open work folder: ${await textOf(page, '#open-work-dir-result')}`);
    await shot(page, 'home.png');
  });

  await ctx.step('home page at phone width', async () => {
    await onPhone(ctx, await context.storageState(), async (p) => {
      await p.goto(`${base}/ui`);
      await expectText(p, 'h1', 'Benvenuto');
      await expectText(p, '#upgrade-status', 'Versione aggiornata');
      const width = await p.evaluate(() => document.documentElement.scrollWidth);
      check(width <= 390, `the home page is ${width}px wide at a 390px viewport`);
      check(!(await p.locator('#main-nav .nav-link', { hasText: 'Pratiche' }).isVisible()), 'the menu is not collapsed on a phone');
      await shot(p, 'home_phone.png');
      await p.click('.navbar-toggler');
      await p.locator('#main-nav .nav-link', { hasText: 'Pratiche' }).waitFor({ state: 'visible' });
      await p.waitForTimeout(400); // let the menu finish opening
      await p.screenshot({ path: path.join(screens, 'home_phone_menu.png') });
      console.log(`e2e: screenshot ${path.join(screens, 'home_phone_menu.png')}`);
    });
  });

  const email = 'mario.rossi@studio.test';
  await ctx.step('users list through the settings menu', async () => {
    await page.click('nav a.dropdown-toggle:has-text("Impostazioni")');
    await clickAndLoad(page, 'nav .dropdown-menu a[href="/utenti"]');
    await expectPath(page, '/utenti');
    await expectText(page, '#users-table', adminEmail);
    await expectText(page, 'nav .nav-link.active', 'Impostazioni');
  });

  await ctx.step('create a user', async () => {
    await clickAndLoad(page, 'a#new-user');
    await expectPath(page, '/utenti/new');
    await expectText(page, 'h1', 'Nuovo utente');
    // Left empty, the password is the office's initial one (signed in with below).
    check(await page.locator('input[name="password"]').count() === 1, 'the new-user form offers no password');
    check(await page.locator('input[name="is_admin"][value="1"]').count() === 1, 'no administrator switch for an administrator');
    await page.fill('input[name="email"]', email);
    await page.fill('input[name="nome"]', 'Mario');
    await page.fill('input[name="cognome"]', 'Rossi');
    await page.fill('input[name="provincia"]', 'mi');
    await shot(page, 'utenti_form.png');
    await clickAndLoad(page, '#user-form button[type="submit"]');
    await expectPath(page, '/utenti');
    const row = page.locator('#users-table tbody tr', { hasText: email });
    check(await row.count() === 1, `the new user ${email} is not in the list`);
    const rowText = ((await row.textContent()) || '').replace(/\s+/g, ' ');
    check(rowText.includes('Rossi Mario'), `the row shows "${rowText.trim()}" instead of "Rossi Mario"`);
    check(/\(MI\)/.test(rowText), `the province is not shown as MI: "${rowText.trim()}"`);
    if (new URL(page.url()).searchParams.get('created')) await expectText(page, '.alert-success', 'Utente creato.');
    await shot(page, 'utenti.png');
  });

  await ctx.step('a duplicate e-mail re-shows the form with the values', async () => {
    await page.goto(`${base}/utenti/new`);
    await page.fill('input[name="email"]', email);
    await page.fill('input[name="cognome"]', 'Verdi');
    await clickAndLoad(page, '#user-form button[type="submit"]');
    await expectText(page, '.alert-danger', 'Esiste già un utente con questa email.');
    check(await page.inputValue('input[name="cognome"]') === 'Verdi', 'the entered surname was lost');
  });

  const praticaId = await feeRoad(ctx, page, shot);
  await dailyPages(ctx, page, shot);
  await templatesRoad(ctx, page, shot, praticaId);
  await accountingDays(ctx, page, shot, praticaId);
  await conflictDemo(ctx, page, shot, adminPassword);
  await backupPage(ctx, page, shot);
  await importsRoad(ctx, page, shot);

  await ctx.step('sign out', async () => {
    await page.goto(`${base}/ui`);
    await page.click('#user-menu');
    await clickAndLoad(page, 'nav .dropdown-menu a[href="/logout"]');
    await expectPath(page, '/login');
  });

  await ctx.step('the new user signs in', async () => {
    await signIn(page, base, email, newUserPassword);
    await expectPath(page, '/ui');
    await expectText(page, 'h1', 'Benvenuto, Mario');
    check(await page.locator('nav .dropdown-menu a[href="/utenti"]').count() === 0, 'a non-administrator sees the users menu item');
    await page.goto(`${base}/utente/profilo`);
    await expectText(page, 'h1', 'Modifica utente');
    check(await page.inputValue('input[name="email"]') === email, 'the profile form does not show the own e-mail');
    check(await page.locator('input[name="is_admin"]').count() === 0, 'a non-administrator sees the administrator switch');
    check(await page.locator('input[name="password"]').count() === 1, 'the profile form has no password field');
  });

  await networkSettings(ctx, shot);

  check(ctx.scriptErrors.length === 0, `script errors in the pages:\n  ${ctx.scriptErrors.join('\n  ')}`);
  await context.close();
}

// A loopback server answering the version route as another installation would.
function versionStub() {
  const server = http.createServer((req, res) => {
    if (req.url !== '/api/v1/version') {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"detail":"Not Found"}');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ version: '0.20.0', app: 'Novatrio', api_version: 'v1', status: 'online' }));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// The network settings at desk and phone width. The server search is answered
// here, in the browser, so nothing is sent on the machine's network; nothing
// is saved in server mode, which would announce this server on it.
async function networkSettings(ctx, shot) {
  const { base, browser } = ctx;
  const stub = await versionStub();
  const stubUrl = `http://127.0.0.1:${stub.address().port}`;
  const found = {
    success: true,
    count: 2,
    servers: [
      { name: 'Studio', url: stubUrl, ip: '127.0.0.1', port: stub.address().port, version: '0.20.0', hostname: 'studio-pc' },
      { name: 'Archivio', url: 'http://192.0.2.20:8000', ip: '192.0.2.20', port: 8000, version: 'Unknown', hostname: 'Archivio' },
    ],
  };
  const answerDiscovery = (p) => p.route('**/settings/network/discover', async (route) => {
    await sleep(700); // long enough to see the busy state
    await route.fulfill({ json: found });
  });
  const storageState = await ctx.page.context().storageState();
  const desk = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'it-IT', storageState });
  try {
    const p = await desk.newPage();
    p.setDefaultTimeout(STEP_TIMEOUT_MS);
    p.on('pageerror', (err) => ctx.scriptErrors.push(`${p.url()}: ${err.message}`));
    await answerDiscovery(p);

    await ctx.step('network settings page', async () => {
      await p.goto(`${base}/settings/network`);
      await expectText(p, 'h1', 'Rete');
      await expectText(p, '#current-mode', 'Autonoma');
      check(/^(\d+\.\d+\.\d+\.\d+|Non disponibile)$/.test(await textOf(p, '#local-ip')), 'no local address shown');
      check(await p.isChecked('#mode-standalone'), 'the stored mode is not the one chosen');
      check(!(await p.locator('#client-fields').isVisible()), 'the client fields show in standalone mode');
      await p.check('#mode-server');
      check(await p.locator('#f-server_port').isVisible(), 'the server fields do not show in server mode');
      await shot(p, 'settings_network.png');
    });

    await ctx.step('a refused save shows the message on the page', async () => {
      await p.check('#mode-client');
      await p.fill('#f-server_url', '');
      await p.click('#save-network');
      await expectText(p, '#save-error', 'URL server obbligatorio in modalità client');
      check(new URL(p.url()).pathname === '/settings/network', `after a refused save the page is ${p.url()}`);
    });

    await ctx.step('the server search shows its progress and what it found', async () => {
      await p.click('#discover');
      await expectText(p, '#discover', 'Ricerca in corso');
      check(await p.locator('#discover').isDisabled(), 'the search button stays usable while searching');
      await p.locator('#servers-found .server-found').nth(1).waitFor();
      await expectText(p, '#servers-found', 'Archivio');
      await expectText(p, '#servers-found', 'Versione Unknown');
      check(!(await p.locator('#discover').isDisabled()), 'the search button stays disabled');
      await shot(p, 'settings_network_servers.png');
      await p.locator('.server-found', { hasText: 'Studio' }).getByRole('button', { name: 'Usa questo server' }).click();
      check(await p.isChecked('#mode-client'), '"Usa questo server" did not choose client mode');
      check(await p.inputValue('#f-server_url') === stubUrl, `the server address is "${await p.inputValue('#f-server_url')}"`);
    });

    await ctx.step('connection test', async () => {
      await p.click('#test-connection');
      await expectText(p, '#test-result', 'Connessione riuscita');
      await expectText(p, '#test-result', 'Versione: 0.20.0');
    });

    await ctx.step('client mode saved', async () => {
      await clickAndLoad(p, '#save-network');
      await expectText(p, '.alert-success', 'Configurazione di rete salvata.');
      await expectText(p, '#current-mode', 'Client');
      await expectText(p, '#stored-url', stubUrl);
      check(await p.isChecked('#mode-client'), 'the saved mode is not the one chosen');
      await shot(p, 'settings_network_client.png');
    });

    await ctx.step('network settings at phone width', async () => {
      await onPhone(ctx, storageState, async (m) => {
        await answerDiscovery(m);
        await m.goto(`${base}/settings/network`);
        await m.click('#discover');
        await m.locator('#servers-found .server-found').nth(1).waitFor();
        const width = await m.evaluate(() => document.documentElement.scrollWidth);
        check(width <= 390, `the network page is ${width}px wide at a 390px viewport`);
        await m.evaluate(() => window.scrollTo(0, 0)); // the sticky menu stays on top of the picture
        await shot(m, 'settings_network_phone.png');
      });
    });
  } finally {
    await desk.close();
    stub.closeAllConnections();
    await new Promise((r) => stub.close(r));
  }
}

// The edit-conflict page: signs in to the REST interface, loads one person in
// both editors, meets the 409 on the second save and settles it both ways.
async function conflictDemo(ctx, page, shot, password) {
  const { base } = ctx;
  await ctx.step('edit conflict through the REST interface', async () => {
    await page.goto(`${base}/demo/conflict`);
    await page.fill('#demo-login [name="password"]', password);
    await page.click('#demo-login button[type="submit"]');
    await expectText(page, '#demo-login-status', 'Connesso come');
    await page.click('#demo-open:not([disabled])');
    await page.waitForSelector('#demo-editors:not([hidden])');
    const first = await page.inputValue('#a-cognome');
    check(first !== '' && first === await page.inputValue('#b-cognome'), 'the two editors do not hold the same person');
    await page.fill('#a-note', 'Nota di A');
    await page.click('#editor-a button[type="submit"]');
    await expectText(page, '#editor-a [data-role=status]', 'versione 2');
    await page.fill('#b-note', 'Nota di B');
    await page.click('#editor-b button[type="submit"]');
    await page.waitForSelector('#editor-b [data-role=conflict]:not([hidden])');
    await expectText(page, '#editor-b tr[data-field="note"]', 'Nota di A');
    await expectText(page, '#editor-b [data-role=conflict-message]', 'Il record è stato modificato da un altro utente');
    await shot(page, 'conflict_demo.png');
    await page.click('#editor-b [data-role=overwrite]');
    await expectText(page, '#editor-b [data-role=status]', 'versione 3');
    await page.click('#editor-a button[type="submit"]');
    await page.waitForSelector('#editor-a [data-role=conflict]:not([hidden])');
    await page.click('#editor-a [data-role=reload]');
    check(await page.inputValue('#a-note') === 'Nota di B', 'reloading did not take the server\'s record');
    await expectText(page, '#editor-a [data-role=version]', 'versione 3');
  });
}

// An office moving over: the three exports uploaded from the lists, people
// first so that the practices find their parties; a second upload adds
// nothing. Desk (1366x768) and phone (390x844) widths.
async function importsRoad(ctx, page, shot) {
  const { base, browser } = ctx;
  const work = await fsp.mkdtemp(path.join(os.tmpdir(), 'novatrio-e2e-import-'));
  const write = async (name, text) => {
    const file = path.join(work, name);
    await fsp.writeFile(file, text);
    return file;
  };
  const people = await write('anagrafica.xml', `<?xml version="1.0" encoding="UTF-8"?>
<anagrafica>
  <persona><cognome>Importato</cognome><nome>Primo</nome><codfisc>MPRPRM80A01H501Z</codfisc><cliente>1</cliente></persona>
  <persona><denominazione>Gamma Importazioni Srl</denominazione><piva>09876543210</piva><controparte>1</controparte></persona>
</anagrafica>
`);
  const practices = await write('pratiche.xml', `<pratiche>
  <pratica><numero>9001</numero><status>In corso</status><curia>Tribunale di Milano</curia><valore>25.000,00</valore>
    <clienti><cliente id="1"><nome>Importato Primo</nome></cliente></clienti>
    <controparti><controparte id="2"><nome>Gamma Importazioni Srl</nome></controparte></controparti></pratica>
  <pratica><numero>9002</numero><status>archiviata</status></pratica>
</pratiche>
`);
  const invoices = await write('fatture.xml', `\ufeff<esportazione><documenti>
  <documento><fattura>1</fattura><numero>7</numero><data>2019-12-31</data><totale>1229,12</totale>
    <descrizione>Parere</descrizione><piedipagina>Pagato il 10/01/2020</piedipagina></documento>
  <documento><fattura>0</fattura><numero>8</numero><data>2019-12-31</data></documento>
</documenti></esportazione>
`);
  const desk = await browser.newContext({
    viewport: { width: 1366, height: 768 }, locale: 'it-IT', storageState: await page.context().storageState(),
  });
  const p = await desk.newPage();
  p.setDefaultTimeout(STEP_TIMEOUT_MS);
  p.on('pageerror', (err) => ctx.scriptErrors.push(`${p.url()}: ${err.message}`));
  const upload = async (url, form, file) => {
    await p.goto(`${base}${url}`);
    if (url !== '/pratiche/import_xml') {
      await p.click('button[data-bs-target="#import-box"]');
      await p.locator('#import-box.collapse.show').waitFor();  // opened, not still sliding
    }
    await p.setInputFiles(`#${form}-file`, file);
  };
  try {
    await ctx.step('people imported from the people list', async () => {
      await upload('/persone', 'import-persone', people);
      await shot(p, 'import_persone_form.png');
      // While the server reads the file the button says so and takes no second
      // click (seen in the page itself: the submit handler runs within click()).
      // Settled either way, so that a failed check below leaves no promise unhandled.
      const loaded = p.waitForEvent('load', { timeout: STEP_TIMEOUT_MS }).catch((err) => err);
      const busy = await p.evaluate(() => {
        const button = document.querySelector('#import-persone button[type="submit"]');
        button.click();
        return { disabled: button.disabled, form: button.form.getAttribute('aria-busy'), text: button.textContent };
      });
      check(busy.disabled && busy.form === 'true' && busy.text.includes('Importazione in corso'),
            `the import button shows no busy state: ${JSON.stringify(busy)}`);
      const load = await loaded;
      if (load instanceof Error) throw load;
      await expectPath(p, '/persone');
      await expectText(p, '.alert', 'Importazione completata: 2 persone create, 0 già presenti.');
      await expectText(p, '#people-table', 'Gamma Importazioni Srl');
      await shot(p, 'import_persone_esito.png');
    });

    await ctx.step('practices imported from their page find their parties', async () => {
      await upload('/pratiche/import_xml', 'import-pratiche', practices);
      await shot(p, 'import_pratiche_pagina.png');
      await clickAndLoad(p, '#import-pratiche button[type="submit"]');
      await expectPath(p, '/pratiche');
      await expectText(p, '.alert', 'Importazione completata: 2 pratiche create, 0 saltate');
      const row = p.locator('tr', { has: p.locator('a', { hasText: /^9001$/ }) });
      await expectText(p, 'tbody', 'Importato Primo');
      check((await row.textContent()).includes('Gamma Importazioni Srl'), 'practice 9001 lacks its counterparty');
      await shot(p, 'import_pratiche_esito.png');
    });

    await ctx.step('invoices imported from the invoice list', async () => {
      await upload('/contabilita/fatture', 'import-fatture', invoices);
      await shot(p, 'import_fatture_form.png');
      await clickAndLoad(p, '#import-fatture button[type="submit"]');
      await expectPath(p, '/contabilita/fatture');
      await expectText(p, '.alert', 'Importazione completata: 1 fattura importata, 0 già presenti.');
      await expectText(p, 'main', '7/2019');
    });

    await ctx.step('a second upload adds nothing', async () => {
      await upload('/persone', 'import-persone', people);
      await clickAndLoad(p, '#import-persone button[type="submit"]');
      await expectText(p, '.alert', '0 persone create, 2 già presenti');
      await upload('/pratiche', 'import-pratiche', practices);
      await clickAndLoad(p, '#import-pratiche button[type="submit"]');
      await expectText(p, '.alert', '0 pratiche create, 2 saltate');
      await upload('/contabilita/fatture', 'import-fatture', invoices);
      await clickAndLoad(p, '#import-fatture button[type="submit"]');
      await expectText(p, '.alert', '0 fatture importate, 1 già presente.');
    });

    await ctx.step('import forms fit a phone', async () => {
      await onPhone(ctx, await page.context().storageState(), async (q) => {
        for (const [url, name] of [['/persone', 'import_persone_phone.png'], ['/pratiche', 'import_pratiche_phone.png'],
                                   ['/pratiche/import_xml', 'import_pratiche_pagina_phone.png'],
                                   ['/contabilita/fatture', 'import_fatture_phone.png']]) {
          await q.goto(`${base}${url}`);
          if (url !== '/pratiche/import_xml') {
            await q.click('button[data-bs-target="#import-box"]');
            await q.locator('#import-box.collapse.show').waitFor();
          } else {
            await q.click('summary');  // the example scrolls inside its box
          }
          const width = await q.evaluate(() => document.documentElement.scrollWidth);
          check(width <= 390, `${url} with its import form is ${width}px wide at a 390px viewport`);
          await shot(q, name);
        }
      });
    });
  } finally {
    await desk.close();
    await fsp.rm(work, { recursive: true, force: true }).catch(() => {});
  }
}

// The accounting screens of every day, at desk and phone width: the home
// card, an invoice started from the practice, amounts typed the Italian
// way, the backward calculation without a net fee, a refusal that keeps
// what was typed, the e-mail button without mail settings, both lists
// opened from a phone, the numbers of the charts and of a calculator.
async function accountingDays(ctx, page, shot, praticaId) {
  const { base, browser } = ctx;
  const storageState = await page.context().storageState();
  const desk = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'it-IT', storageState });
  const p = await desk.newPage();
  p.setDefaultTimeout(STEP_TIMEOUT_MS);
  p.on('pageerror', (err) => ctx.scriptErrors.push(`${p.url()}: ${err.message}`));
  const value = (selector) => p.inputValue(selector);
  try {
    await ctx.step('the home card Contabilità opens the dashboard', async () => {
      await p.goto(`${base}/ui`);
      await clickAndLoad(p, '.quick-link:has(h3:text-is("Contabilità"))');
      await expectPath(p, '/contabilita/dashboard');
      await p.goto(`${base}/contabilita`);
      await expectPath(p, '/contabilita/dashboard');
    });

    await ctx.step('an invoice started from the practice page has the practice and its client', async () => {
      await p.goto(`${base}/pratiche/${praticaId}/edit`);
      await clickAndLoad(p, '#documenti-onorari #nuova-fattura');
      await expectPath(p, '/contabilita/fatture/new');
      check(await value('#f-pratica_id') === praticaId, 'the practice is not chosen');
      check(await value('#f-persona_id') !== '', "the practice's client is not chosen");
    });

    await ctx.step('the browser refuses a number with a letter', async () => {
      const suggested = await value('#f-numero');
      await p.fill('#f-numero', '12a');
      check(await p.evaluate(() => document.getElementById('f-numero').validity.patternMismatch),
            'the invoice number accepts "12a"');
      let sent = false;
      const onRequest = (r) => { if (r.method() === 'POST') sent = true; };
      p.on('request', onRequest);
      await p.click('#salva');
      await p.waitForTimeout(300);
      p.off('request', onRequest);
      check(!sent, 'the form was sent with "12a"');
      await p.fill('#f-numero', suggested);
    });

    await ctx.step('a net fee typed as 1.000,00 is calculated as 1000.00', async () => {
      await p.fill('#f-compenso_netto', '1.000,00');
      await clickAndLoad(p, '#calcola-da-compenso');
      await expectText(p, '#out-rimborso_forfetario', '150,00 €');
      await expectText(p, '#out-imponibile', '1.196,00 €');
      check(await value('#f-compenso_netto') === '1.000,00', `the net fee shows "${await value('#f-compenso_netto')}"`);
      check(await value('#f-totale') === '1.229,12', `the total shows "${await value('#f-totale')}"`);
      check(await value('#f-iva_percentuale') === '22,00', `the VAT rate shows "${await value('#f-iva_percentuale')}"`);
      await shot(p, 'fattura_calcolata.png');
    });

    await ctx.step('the backward calculation runs with the net fee left empty', async () => {
      await p.fill('#f-compenso_netto', '');
      await p.fill('#f-totale', '1.229,12');
      await clickAndLoad(p, '#calcola-da-totale');
      check(await value('#f-compenso_netto') === '1.000,00', `the net fee found is "${await value('#f-compenso_netto')}"`);
    });

    await ctx.step('a refused invoice keeps what was typed, the message under its field', async () => {
      await p.fill('#f-descrizione', 'Parere scritto');
      await p.selectOption('#f-persona_id', '');
      await clickAndLoad(p, '#salva');
      await expectText(p, '#form-errors', 'Seleziona un cliente');
      await expectText(p, '#f-persona_id-errore', 'Seleziona un cliente');
      check(await p.locator('#f-persona_id.is-invalid').count() === 1, 'the client field is not marked');
      check(await value('#f-descrizione') === 'Parere scritto', 'the description was lost');
      check(await value('#f-pratica_id') === praticaId, 'the practice was lost');
      check(await value('#f-compenso_netto') === '1.000,00', 'the net fee was lost');
      await shot(p, 'fattura_rifiutata.png');
      const client = await p.locator('#f-persona_id option').nth(1).getAttribute('value');
      await p.selectOption('#f-persona_id', client);
      await clickAndLoad(p, '#salva');
      check(/^\/contabilita\/fatture\/\d+$/.test(new URL(p.url()).pathname), `after saving the page is ${p.url()}`);
    });

    await ctx.step('Invia per email says the mail settings are missing', async () => {
      check(await p.locator('#invia-email').isDisabled(), 'the e-mail button is enabled without mail settings');
      await expectText(p, '#invia-email-motivo', 'Impostazioni email mancanti');
      check(await p.locator('#invia-email-motivo a[href="/email/config"]').count() === 1, 'no link to the mail settings');
      await shot(p, 'fattura_senza_email.png');
    });

    await ctx.step('the charts and a calculator group four digits', async () => {
      await p.goto(`${base}/contabilita/dashboard?anno=tutti`);
      const cases = await p.evaluate(() => {
        const N = window.NumeriIt;
        return [[N.euro(1836.37), '1.836,37\u00a0€'], [N.euro(-1234567.891), '-1.234.567,89\u00a0€'],
                [N.euro(999.5), '999,50\u00a0€'], [N.euro(-0.001), '0,00\u00a0€'], [N.intero(1000), '1.000'],
                [N.intero(2025), '2.025'], [N.numero(12.5, 2, 4), '12,50'], [N.numero(0.0125, 2, 4), '0,0125'],
                [N.leggi('1.000,00'), '1000.00'], [N.leggi('1000,5'), '1000.5'], [N.leggi('1.234.567'), '1234567'],
                [N.leggi('1229.12'), '1229.12'], [N.leggi(' -12,5 '), '-12.5'], [N.leggi('1.00,0'), null],
                [N.leggi('12a'), null], [N.leggi(''), null]];
      });
      for (const [got, expected] of cases) check(got === expected, `formatted "${got}", expected "${expected}"`);
      await p.waitForFunction(() => window.Chart && Chart.getChart('grafico-importi'));
      const ticks = await p.evaluate(() => Chart.getChart('grafico-importi').scales.y.ticks.map((t) => t.label));
      check(ticks.some((t) => /^\d{1,3}(\.\d{3})+\u00a0€$/.test(t)), `the amounts axis reads ${JSON.stringify(ticks)}`);
      await p.goto(`${base}/utilita/spese-legali`);
      await p.fill('#f-valore_causa', '50.000,00');
      await p.selectOption('#f-fase', 'decisionale');
      await p.selectOption('#f-scaglione', 'massimo');
      await p.click('#form-spese button[type="submit"]');
      await expectText(p, '#form-spese-result', '9.484,28 €');
      await expectText(p, '#form-spese-result', '6.500,00 €');
      await shot(p, 'spese_legali.png');
    });

    await ctx.step('both lists open from the number on a phone', async () => {
      await onPhone(ctx, storageState, async (q) => {
        for (const [list, name] of [['/contabilita/parcelle', 'parcelle_phone.png'], ['/contabilita/fatture', 'fatture_phone.png']]) {
          await q.goto(`${base}${list}`);
          const link = q.locator('a.link-apri').first();
          const box = await link.boundingBox();
          check(box && box.x >= 0 && box.x + box.width <= 390 && box.y + box.height <= 844,
                `${list}: the open link is outside the 390px viewport (${JSON.stringify(box)})`);
          await shot(q, name);
          await Promise.all([q.waitForEvent('load', { timeout: STEP_TIMEOUT_MS }), link.tap()]);
          check(new RegExp(`^${list}/\\d+$`).test(new URL(q.url()).pathname), `${list}: the link opened ${q.url()}`);
        }
      });
    });
  } finally {
    await desk.close();
  }
}

// The road of a fee: settings, a client, a fee note calculated and saved, its
// PDF, the payment, the invoice generated from it and the dashboard.
async function feeRoad(ctx, page, shot) {
  const { base } = ctx;
  const pdfOk = async (url, name) => {
    const r = await page.request.get(`${base}${url}`);
    if (r.status() === 500 && (await r.text()).includes('Generazione PDF non disponibile')) {
      console.log(`e2e: ${url}: no PDF converter on this machine`);
      return;
    }
    check(r.status() === 200, `${url} answered ${r.status()}`);
    check((r.headers()['content-disposition'] || '').includes(name), `${url}: file name is not ${name}`);
    const body = await r.body();
    check(body.subarray(0, 4).toString() === '%PDF', `${url} is not a PDF`);
    await fsp.writeFile(path.join(ctx.screens, name), body);
  };

  await ctx.step('accounting settings', async () => {
    await page.goto(`${base}/contabilita/impostazioni`);
    await page.fill('[name="intestazione_documenti"]', 'Studio Legale Rossi\nVia Roma 1, Milano');
    await page.fill('[name="denominazione"]', 'Studio Legale Rossi');
    await page.fill('[name="piede_pagina_parcella"]', 'Pagamento a 30 giorni');
    await clickAndLoad(page, '#contabilita-impostazioni button[type="submit"]');
    check(await page.inputValue('[name="denominazione"]') === 'Studio Legale Rossi', 'the settings were not kept');
    await shot(page, 'contabilita_impostazioni.png');
  });

  let personId = '';
  await ctx.step('a client', async () => {
    await page.goto(`${base}/persone/new`);
    await page.fill('[name="cognome"]', 'Bianchi');
    await page.fill('[name="nome"]', 'Lucia');
    await page.check('[name="is_cliente"]');
    await clickAndLoad(page, '#person-form button[type="submit"]');
    const m = /\/persone\/(\d+)/.exec(page.url());
    check(m, `after saving the person the page is ${page.url()}`);
    personId = m[1];
  });

  let praticaId = '';
  await ctx.step('a practice for the client', async () => {
    await page.goto(`${base}/persone/${personId}/edit`);
    await clickAndLoad(page, `form[action="/pratiche/create_from_persona/${personId}"] button[type="submit"]`);
    const m = /\/pratiche\/(\d+)\/edit$/.exec(new URL(page.url()).pathname);
    check(m, `after creating the practice the page is ${page.url()}`);
    praticaId = m[1];
  });

  let parcellaId = '';
  await ctx.step('a fee note calculated and saved', async () => {
    await page.goto(`${base}/contabilita/parcelle/new`);
    // The search box above the client list narrows it and picks a lone match.
    await page.fill('input[aria-controls="f-persona_id"]', 'bianchi luc');
    check(await page.inputValue('#f-persona_id') === personId, 'the client search did not choose the only match');
    await page.selectOption('#f-persona_id', personId);
    await page.selectOption('#f-pratica_id', praticaId);
    await page.fill('[name="descrizione"]', 'Assistenza stragiudiziale');
    await page.fill('[name="compenso_netto"]', '1000');
    for (const sw of ['attiva_rimborso', 'attiva_cassa', 'attiva_iva', 'attiva_ritenuta']) await page.check(`#f-${sw}`);
    await clickAndLoad(page, '#calcola-da-compenso');
    check(await page.inputValue('#f-totale') === '1.229,12', `the calculated total is "${await page.inputValue('#f-totale')}"`);
    await shot(page, 'parcella_form.png');
    await clickAndLoad(page, '#salva');
    const m = /\/contabilita\/parcelle\/(\d+)$/.exec(new URL(page.url()).pathname);
    check(m, `after saving the fee note the page is ${page.url()}`);
    parcellaId = m[1];
    await expectText(page, '#parcella-totale', '1.229,12');
    await shot(page, 'parcella_detail.png');
    await pdfOk(`/contabilita/parcelle/${parcellaId}/pdf`, 'parcella_1.pdf');
  });

  await ctx.step('payment recorded and invoice generated', async () => {
    await page.goto(`${base}/contabilita/parcelle/${parcellaId}/edit`);
    await page.fill('[name="data_incasso"]', '2026-12-01');
    await page.fill('[name="importo_incassato"]', '1229.12');
    await page.fill('[name="metodo_pagamento"]', 'bonifico');
    await clickAndLoad(page, '#salva');
    await expectPath(page, `/contabilita/parcelle/${parcellaId}`);
    page.once('dialog', (d) => d.accept());
    await clickAndLoad(page, '#genera-fattura');
    const m = /\/contabilita\/fatture\/(\d+)$/.exec(new URL(page.url()).pathname);
    check(m, `after generating the invoice the page is ${page.url()}`);
    await expectText(page, 'main', '1.229,12');
    await shot(page, 'fattura_detail.png');
    await pdfOk(`/contabilita/fatture/${m[1]}/pdf`, 'fattura_1_2026.pdf');
  });

  await ctx.step('both lists show the paid documents', async () => {
    for (const [url, name] of [['/contabilita/parcelle', 'parcelle_list.png'], ['/contabilita/fatture', 'fatture_list.png']]) {
      await page.goto(`${base}${url}?filtro=pagate`);
      await expectText(page, 'main', 'Bianchi Lucia');
      await shot(page, name);
    }
    await page.goto(`${base}/pratiche/${praticaId}/edit`);
    await expectText(page, '#documenti-onorari', 'Totale 1.229,12 €');
    await page.locator('#documenti-onorari').screenshot({ path: path.join(ctx.screens, 'pratica_onorari.png') });
    await page.goto(`${base}/contabilita/fatture/new`);
    await expectText(page, 'h1', 'Nuova fattura');
    await shot(page, 'fattura_form.png');
  });

  await ctx.step('accounting pages fit a phone', async () => {
    await onPhone(ctx, await page.context().storageState(), async (p) => {
      for (const url of ['/contabilita/dashboard', '/contabilita/parcelle', '/contabilita/fatture',
                         '/contabilita/fatture/new', `/contabilita/parcelle/${parcellaId}`]) {
        await p.goto(`${base}${url}`);
        const width = await p.evaluate(() => document.documentElement.scrollWidth);
        check(width <= 390, `${url} is ${width}px wide at a 390px viewport`);
      }
      await p.goto(`${base}/contabilita/dashboard`);
      await p.waitForTimeout(300);
      await p.screenshot({ path: path.join(ctx.screens, 'dashboard_phone.png'), fullPage: true });
    });
  });

  await ctx.step('the dashboard counts it', async () => {
    await page.goto(`${base}/contabilita/dashboard?anno=tutti`);
    await expectText(page, 'main', '1.229,12');
    await page.waitForTimeout(300); // let the charts draw
    await shot(page, 'contabilita_dashboard.png');
  });
  return praticaId;
}

// The daily registers as a person meets them: a name found however its
// accents are typed, refusals as a page with a way back (JSON for scripts),
// every register opened from a phone.
async function dailyPages(ctx, page, shot) {
  const { base } = ctx;
  await ctx.step('a person is found without typing the accent', async () => {
    await page.goto(`${base}/persone/new`);
    await page.fill('#f-cognome', 'Ferrà');
    await page.fill('#f-nome', 'Nicolò');
    await clickAndLoad(page, '#person-form button[type="submit"]');
    for (const typed of ['nicolo', 'NICOLÒ', 'ferra']) {
      await page.goto(`${base}/persone?q=${encodeURIComponent(typed)}`);
      await expectText(page, '#people-table', 'Ferrà Nicolò');
    }
  });

  await ctx.step('a counterparty chosen from the suggestions', async () => {
    await page.goto(`${base}/pratiche/1/edit`);
    const form = page.locator('#controparti .card-footer form');
    let posted = false;
    const seePost = (req) => { if (req.method() === 'POST') posted = true; };
    page.on('request', seePost);
    await page.click('#controparti .card-footer button[type="submit"]');
    await sleep(300);
    page.off('request', seePost);
    check(!posted, 'a party form without a chosen person was posted');
    await form.locator('[data-picker-input]').fill('nicol');
    await form.locator('[data-picker-menu] button', { hasText: 'Ferrà Nicolò' }).click();
    await clickAndLoad(page, '#controparti .card-footer button[type="submit"]');
    await expectText(page, '#controparti', 'Ferrà Nicolò');
  });

  await ctx.step('a refusal is an Italian page with a way back', async () => {
    for (const [url, status, text] of [['/persone/999999/edit', 404, 'non esiste'],
                                       ['/persone/abc/edit', 422, '«abc» non è un numero']]) {
      const res = await page.goto(`${base}${url}`);
      check(res.status() === status, `${url} answered ${res.status()} instead of ${status}`);
      await expectText(page, '#error-messages', text);
      check(await page.locator('nav.navbar').count() === 1, `${url}: the error page has no menu`);
      check((await page.locator('body').textContent()).indexOf('"detail"') < 0, `${url}: a JSON line in the page`);
      const asked = await page.evaluate(async (u) => {
        const r = await fetch(u, { headers: { Accept: 'application/json' } });
        return { status: r.status, type: r.headers.get('content-type') || '', body: await r.json() };
      }, url);
      check(asked.status === status && asked.type.startsWith('application/json') && 'detail' in asked.body,
            `${url} asked as JSON: ${JSON.stringify(asked)}`);
    }
    await shot(page, 'errore_422.png');
    await clickAndLoad(page, '#error-back');
    check(new URL(page.url()).pathname !== '/persone/abc/edit', 'the way back stays on the error');
  });

  await ctx.step('every register opens from a phone', async () => {
    await onPhone(ctx, await page.context().storageState(), async (q) => {
      for (const [list, link, opens, name] of [
        ['/persone', '#people-table tbody tr a[href$="/edit"]', /^\/persone\/\d+\/edit$/, 'persone_phone.png'],
        ['/pratiche', '#practices-table tbody tr td:first-child a', /^\/pratiche\/\d+\/edit$/, 'pratiche_phone.png'],
        ['/utenti', '#users-table tbody tr a[href$="/edit"]', /^\/utenti\/\d+\/edit$/, 'utenti_phone.png'],
        ['/log', '#log-table tbody tr a[href^="/p"]', /^\/(persone|pratiche)\/\d+\/edit$/, 'log_phone.png'],
      ]) {
        await q.goto(`${base}${list}`);
        const width = await q.evaluate(() => document.documentElement.scrollWidth);
        check(width <= 390, `${list} is ${width}px wide at a 390px viewport`);
        const a = q.locator(link).first();
        await a.scrollIntoViewIfNeeded();
        const box = await a.boundingBox();
        check(box && box.x >= 0 && box.x + box.width <= 390,
              `${list}: the open link is outside the 390px viewport (${JSON.stringify(box)})`);
        await shot(q, name);
        await Promise.all([q.waitForEvent('load', { timeout: STEP_TIMEOUT_MS }), a.tap()]);
        check(opens.test(new URL(q.url()).pathname), `${list}: the link opened ${q.url()}`);
      }
      // Deadlines: the office calendar and a practice's own events.
      for (const url of ['/calendar', '/utilita/termini', '/pratiche/1/edit']) {
        await q.goto(`${base}${url}`);
        const width = await q.evaluate(() => document.documentElement.scrollWidth);
        check(width <= 390, `${url} is ${width}px wide at a 390px viewport`);
      }
      await shot(q, 'pratica_phone.png');
    });
  });
}

// Debian's own interpreter, which has python3-docx; a PATH may put another first.
const PYTHON = '/usr/bin/python3';

// Word templates made by python-docx (a real word processor's package), one
// placeholder split over runs with different formatting as typing leaves it.
function makeDocx(file, paragraphs) {
  const code = 'import docx, json, sys\n'
    + 'd = docx.Document()\n'
    + 'for runs in json.loads(sys.argv[2]):\n'
    + '    p = d.add_paragraph()\n'
    + '    for i, t in enumerate(runs):\n'
    + '        p.add_run(t).bold = i % 2 == 1\n'
    + 'd.save(sys.argv[1])\n';
  execFileSync(PYTHON, ['-c', code, file, JSON.stringify(paragraphs)]);
}

function docxText(file) {
  const code = 'import docx, sys\nprint("\\n".join(p.text for p in docx.Document(sys.argv[1]).paragraphs))';
  return execFileSync(PYTHON, ['-c', code, file]).toString();
}

function hasPythonDocx() {
  try {
    execFileSync(PYTHON, ['-c', 'import docx'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// The road of a document: from the practice page to the library, a template
// uploaded, the practice's client proposed, a third person searched, the
// filled document downloaded and read back; a faulty template explained.
async function templatesRoad(ctx, page, shot, praticaId) {
  const { base, browser } = ctx;
  if (!hasPythonDocx()) {
    console.log('e2e: python3-docx missing: the document templates road is skipped');
    return;
  }
  const desk = await browser.newContext({
    viewport: { width: 1366, height: 768 }, locale: 'it-IT', storageState: await page.context().storageState(),
  });
  const p = await desk.newPage();
  p.setDefaultTimeout(STEP_TIMEOUT_MS);
  p.on('pageerror', (err) => ctx.scriptErrors.push(`${p.url()}: ${err.message}`));
  const work = await fsp.mkdtemp(path.join(os.tmpdir(), 'novatrio-e2e-docx-'));
  try {
    await ctx.step('the practice page opens the library for the practice', async () => {
      await p.goto(`${base}/pratiche/${praticaId}/edit`);
      await clickAndLoad(p, '#genera-documento');
      await expectPath(p, '/formulario');
      await expectText(p, '#pratica-scelta', 'Pratica n.');
      await expectText(p, '#library-empty', 'Nessun modello');
    });

    await ctx.step('a template uploaded to the library opens its form with the practice', async () => {
      const file = path.join(work, 'Lettera al cliente.docx');
      makeDocx(file, [['Gentile {{ cliente.nome_', 'completo }},'], ['pratica n. {{ pratica.', 'numero', ' }}'],
                      ['terzo: {{ terzo.nome_completo }}']]);
      await p.setInputFiles('#f-template_file', file);
      await clickAndLoad(p, '#upload-form button[type="submit"]');
      await expectPath(p, '/formulario/templates/Lettera%20al%20cliente.docx/genera');
      check(await p.inputValue('#f-pratica_id') === praticaId, 'the practice is not chosen in the form');
      // The practice proposes its client.
      await p.waitForFunction(() => document.getElementById('f-cliente').value === 'Bianchi Lucia');
      check(await p.inputValue('input[name="cliente_id"]') !== '', 'the proposed client has no id');
      await shot(p, 'formulario_genera.png');
    });

    await ctx.step('a third person found through the people search', async () => {
      await p.click('#f-terzo');
      await p.type('#f-terzo', 'bianchi luc');
      await p.locator('#f-terzo-menu button', { hasText: 'Bianchi Lucia' }).click();
      check(await p.inputValue('input[name="terzo_id"]') !== '', 'the chosen person has no id');
    });

    await ctx.step('the filled document is downloaded', async () => {
      const [download] = await Promise.all([p.waitForEvent('download'), p.click('#genera-submit')]);
      const name = download.suggestedFilename();
      check(/^modello_compilato_\d{8}_\d{6}\.docx$/.test(name), `unexpected file name ${name}`);
      const saved = path.join(ctx.screens, 'modello_compilato.docx');
      await download.saveAs(saved);
      const text = docxText(saved);
      for (const line of ['Gentile Bianchi Lucia,', 'terzo: Bianchi Lucia']) {
        check(text.includes(line), `the filled document lacks "${line}":\n${text}`);
      }
      check(/pratica n\. \d+/.test(text), `the practice number is missing:\n${text}`);
    });

    await ctx.step('the library lists the template', async () => {
      await p.goto(`${base}/formulario`);
      await expectText(p, 'main', 'Lettera al cliente');
      await expectText(p, '#formulario-dir', 'Formulario');
      await shot(p, 'formulario_home.png');
    });

    await ctx.step('a faulty template says which tag fails and where', async () => {
      const file = path.join(work, 'errato.docx');
      makeDocx(file, [['Gentile {{ cliente.nome }}'], ['Spett.le {{ clienti.', 'nome }}']]);
      await p.goto(`${base}/formulario/templates/upload/genera?pratica_id=${praticaId}`);
      await p.setInputFiles('#f-template_file', file);
      await clickAndLoad(p, '#genera-submit');
      await expectText(p, '#template-error', '«clienti»');
      await expectText(p, '#template-error', 'paragrafo 2');
      check(await p.inputValue('#f-pratica_id') === praticaId, 'the refused form lost the practice');
      await shot(p, 'formulario_errore.png');
    });

    await ctx.step('template pages fit a phone', async () => {
      await onPhone(ctx, await page.context().storageState(), async (q) => {
        for (const [url, name] of [['/formulario', 'formulario_home_phone.png'],
                                   [`/formulario/templates/Lettera%20al%20cliente.docx/genera?pratica_id=${praticaId}`,
                                    'formulario_genera_phone.png']]) {
          await q.goto(`${base}${url}`);
          await expectText(q, 'h1', url === '/formulario' ? 'Formulario' : 'Compila il modello');
          const width = await q.evaluate(() => document.documentElement.scrollWidth);
          check(width <= 390, `${url} is ${width}px wide at a 390px viewport`);
          await shot(q, name);
        }
      });
    });
  } finally {
    await desk.close();
    await fsp.rm(work, { recursive: true, force: true }).catch(() => {});
  }
}

// How long a job of the backup page may report itself running.
const JOB_TIMEOUT_MS = 60_000;

// Watches a job that a click on the page starts through `startPath`; the
// function returned waits for it. The script's answer sends the browser to
// the job's page; a job that has already ended by then is answered with a
// redirect straight to where its work leads, so that page may never be
// shown. The job is followed by its state while it runs, then the browser
// must come back to `back`.
function watchJob(ctx, p, startPath, back) {
  const mainPath = (req, test) => req.isNavigationRequest() && req.frame() === p.mainFrame() && test(new URL(req.url()));
  const started = p.waitForResponse(
    (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === startPath, { timeout: STEP_TIMEOUT_MS });
  const toJob = p.waitForRequest((req) => mainPath(req, (u) => u.pathname.startsWith('/lavori/')),
                                 { timeout: 2 * STEP_TIMEOUT_MS }).catch((err) => err);
  const returned = p.waitForEvent('framenavigated', {
    predicate: (f) => f === p.mainFrame() && new URL(f.url()).pathname === back && !new URL(f.url()).search,
    timeout: JOB_TIMEOUT_MS + 3 * STEP_TIMEOUT_MS,
  }).then(() => true, () => false);
  return async () => {
    const answer = await started;
    check(answer.ok(), `${startPath} answered ${answer.status()}`);
    const req = await toJob;
    if (req instanceof Error) {
      throw new CheckFailed(`${startPath} led to no job's page; the page says "${await textOf(p, '#backup-status')}"`);
    }
    const job = new URL(req.url()).pathname;
    let state;
    for (const deadline = Date.now() + JOB_TIMEOUT_MS; ;) {
      state = await (await p.request.get(`${ctx.base}${job}/stato`)).json();
      if (state.state !== 'running') break;
      check(Date.now() < deadline, `the job ${job} still runs after ${JOB_TIMEOUT_MS} ms: `
            + (state.waiting ? 'waiting to start' : `at "${state.label}"`));
      await sleep(200);
    }
    check(state.state === 'done', `the job ${job} ${state.state}: ${state.error || ''}`);
    // The job's page notices the end at its next poll, then loads again.
    const cameBack = await Promise.race([returned, sleep(STEP_TIMEOUT_MS).then(() => false)]);
    check(cameBack, `the job ${job} is done but the page stayed at ${p.url()}`);
    await p.waitForLoadState('load');
    return state;
  };
}

// The Backup page at desk and phone width: a backup made (busy state, then
// the outcome), the restore confirmation, a restore of that backup.
async function backupPage(ctx, page, shot) {
  const { base, browser } = ctx;
  await ctx.step('backup page through the settings menu', async () => {
    await page.goto(`${base}/ui`);
    await page.click('nav a.dropdown-toggle:has-text("Impostazioni")');
    await clickAndLoad(page, 'nav .dropdown-menu a[href="/settings/backup"]');
    await expectText(page, 'h1', 'Backup');
    check(await page.locator('#backups-table tr[data-filename]').count() >= 1, 'the start-up backup is not listed');
  });

  const desk = await browser.newContext({
    viewport: { width: 1366, height: 768 }, locale: 'it-IT', storageState: await page.context().storageState(),
  });
  try {
    const p = await desk.newPage();
    p.setDefaultTimeout(STEP_TIMEOUT_MS);
    p.on('pageerror', (err) => ctx.scriptErrors.push(`${p.url()} (desk): ${err.message}`));
    await ctx.step('a backup made from the page shows its busy state and outcome', async () => {
      await p.goto(`${base}/settings/backup`);
      const before = await p.locator('#backups-table tr[data-filename]').count();
      // Slowed down a little, so that the busy state can be seen.
      await p.route('**/tools/backup-now', async (route) => { await sleep(700); await route.continue(); });
      const finished = watchJob(ctx, p, '/tools/backup-now', '/settings/backup');
      await p.click('#create-backup');
      await expectText(p, '#backup-status', 'Backup in corso');
      check(await p.locator('#create-backup').isDisabled(), 'the button stays active while the backup runs');
      await shot(p, 'backup_busy.png');
      // The job's page, then back here with the outcome.
      await finished();
      await expectText(p, '#flash', 'Backup completato. File creato in:');
      const after = await p.locator('#backups-table tr[data-filename]').count();
      check(after === before + 1 || after === before, `the list went from ${before} to ${after} backups`);
      await shot(p, 'backup.png');
    });
    await ctx.step('the restore asks first, saying what will be replaced, then restores', async () => {
      const button = p.locator('.restore-button').first();
      const name = await button.getAttribute('data-filename');
      await button.click();
      await p.locator('#restore-modal').waitFor({ state: 'visible' });
      await expectText(p, '#restore-name', name);
      for (const text of ['sostituito', 'database', 'documenti allegati', 'andrà perso']) {
        await expectText(p, '#restore-modal', text);
      }
      await p.waitForTimeout(300); // the dialog's fade
      await shot(p, 'backup_restore_confirm.png');
      const finished = watchJob(ctx, p, '/tools/restore-now', '/settings/backup');
      await p.click('#restore-confirm');
      await finished();
      await expectText(p, '#flash', `Ripristino completato dal backup '${name}'`);
      await expectText(p, '#backups-table', name); // the archives stay
    });
  } finally {
    await desk.close();
  }

  await ctx.step('backup page at phone width', async () => {
    await onPhone(ctx, await page.context().storageState(), async (p) => {
      await p.goto(`${base}/settings/backup`);
      const width = await p.evaluate(() => document.documentElement.scrollWidth);
      check(width <= 390, `the backup page is ${width}px wide at a 390px viewport`);
      check(await p.locator('.restore-button').first().isVisible(), 'no restore button on a phone');
      await shot(p, 'backup_phone.png');
      await p.locator('.restore-button').first().click();
      await p.locator('#restore-modal').waitFor({ state: 'visible' });
      await p.waitForTimeout(300);
      await shot(p, 'backup_restore_confirm_phone.png');
    });
  });
}

await runChecks(run);
