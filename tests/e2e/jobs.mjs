// Long work in the browser: an import and a backup show their job's page
// with a progress bar and what is happening, then lead back with the
// outcome; a mail sent to a server that never answers shows a busy button,
// then the job's busy state, then the Italian message when the mail timeout
// passes. The real server on a free loopback port, headless Chromium.
//
//   node tests/e2e/jobs.mjs <build folder>
import crypto from 'node:crypto';
import fsp from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';

import { check, expectPath, expectText, onPhone, readYaml, runChecks, signIn, sleep, STEP_TIMEOUT_MS }
  from './harness.mjs';

function peopleXml(n) {
  const rows = [];
  for (let i = 1; i <= n; i++) rows.push(`<persona><cognome>Cognome${i}</cognome><codfisc>CF${i}</codfisc></persona>`);
  return `<?xml version="1.0"?>\n<anagrafica>${rows.join('')}</anagrafica>`;
}

// Takes connections and never says a word.
function silentServer() {
  const sockets = [];
  const server = net.createServer((s) => { sockets.push(s); s.on('error', () => {}); });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      close: () => { sockets.forEach((s) => s.destroy()); server.close(); },
    }));
  });
}

// The job's page while it runs: the bar, the step and its counts.
async function expectRunningJob(p, what) {
  await p.waitForURL((url) => url.pathname.startsWith('/lavori/'), { timeout: STEP_TIMEOUT_MS });
  await p.locator('#job-progress').waitFor({ state: 'visible' });
  const label = (await p.locator('#job-label').textContent()).trim();
  check(label.length > 0, `${what}: the job's page names no step`);
  return label;
}

async function run(ctx) {
  const { browser, base, yamlFile } = ctx;
  const yaml = await fsp.readFile(yamlFile, 'utf8');
  const adminEmail = readYaml(yaml, 'security', 'initial_admin_email');
  const adminPassword = readYaml(yaml, 'security', 'initial_admin_password');
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'it-IT' });
  const page = await context.newPage();
  ctx.page = page;
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  page.on('pageerror', (err) => ctx.scriptErrors.push(`${page.url()}: ${err.message}`));
  await signIn(page, base, adminEmail, adminPassword);
  await expectPath(page, '/ui');

  await ctx.step('a people import shows its progress, then the list with the outcome', async () => {
    const file = path.join(ctx.tmp, 'persone.xml');
    await fsp.writeFile(file, peopleXml(100_000));
    await page.goto(`${base}/persone`);
    await page.click('button[aria-controls="import-box"]');
    await page.setInputFiles('form[data-import-form] input[type="file"]', file);
    await page.click('form[data-import-form] button[type="submit"]');
    const label = await expectRunningJob(page, 'import');
    check(['Lettura del file', 'Controllo dei dati', 'Scrittura nel database', "Avvio dell'operazione", 'In attesa di avvio…'].includes(label),
          `the import's step is "${label}"`);
    await ctx.shot(page, 'job_import.png', true);
    // The counts follow the work while the page stays.
    await page.waitForFunction(() => /persone/.test(document.getElementById('job-text')?.textContent || ''),
                               null, { timeout: 60_000 }).catch(() => {});
    await page.waitForURL((url) => url.pathname === '/persone', { timeout: 120_000 });
    await expectText(page, '.alert-success', 'Importazione completata: 100000 persone create');
  });

  await ctx.step('a backup shows the bytes archived, then the backup page with the outcome', async () => {
    // Something large enough to take a moment to archive.
    await fsp.writeFile(path.join(ctx.tmp, 'home', 'allegati', 'grande.bin'), crypto.randomBytes(96 << 20));
    await page.goto(`${base}/settings/backup`);
    await page.click('#create-backup');
    await expectRunningJob(page, 'backup');
    await expectText(page, '#job-label', 'Archiviazione della cartella di lavoro');
    await page.waitForFunction(() => /MB/.test(document.getElementById('job-text')?.textContent || ''),
                               null, { timeout: 30_000 });
    await sleep(700); // the bar's width eases in
    await ctx.shot(page, 'job_backup.png', true);
    await page.waitForURL((url) => url.pathname === '/settings/backup', { timeout: 120_000 });
    await expectText(page, '#flash', 'Backup completato. File creato in:');
  });

  await ctx.step('the job page fits a phone', async () => {
    const started = await page.request.post(`${base}/tools/backup-now`, { headers: { Origin: base } });
    const reply = await started.json();
    check(reply.ok && reply.job, `the backup did not start: ${JSON.stringify(reply)}`);
    await onPhone(ctx, await context.storageState(), async (p) => {
      await p.goto(`${base}${reply.job}`);
      const width = await p.evaluate(() => document.documentElement.scrollWidth);
      check(width <= 390, `the job page is ${width}px wide at a 390px viewport`);
      await ctx.shot(p, 'job_phone.png', true);
      await p.waitForURL((url) => url.pathname === '/settings/backup', { timeout: 120_000 });
    });
  });

  const silent = await silentServer();
  try {
    await ctx.step('a mail to a silent server: busy button, busy job, then the Italian message', async () => {
      const post = async (url, form) => {
        const r = await page.request.post(`${base}${url}`, { form, headers: { Origin: base }, maxRedirects: 0 });
        check(r.status() < 400, `${url} answered ${r.status()}`);
        return r.headers().location || '';
      };
      await post('/email/config', {
        smtp_host: '127.0.0.1', smtp_port: String(silent.port), username: 'mario', password: 'Segreto-1',
        from_address: 'studio@example.test', action: 'save',
      });
      const person = await post('/persone/new', { cognome: 'Rossi', nome: 'Mario', email: 'cliente@example.test' });
      const personaId = /\/persone\/(\d+)/.exec(person)?.[1];
      check(personaId, `no person id in "${person}"`);
      const invoice = await post('/contabilita/fatture/new', {
        numero: '1', anno: '2026', data_documento: '2026-01-10', compenso_netto: '100,00', persona_id: personaId,
      });
      const invoicePath = invoice.split('?')[0];
      check(/^\/contabilita\/fatture\/\d+$/.test(invoicePath), `no invoice page in "${invoice}"`);

      await page.goto(`${base}${invoicePath}`);
      page.once('dialog', (d) => d.accept());
      // The button as it stands once the form is sent (the listener comes
      // after the page's own, in the same dispatch), kept across the navigation.
      await page.evaluate(() => {
        const form = document.getElementById('invia-email-form');
        const button = document.getElementById('invia-email');
        form.addEventListener('submit', () => sessionStorage.setItem('e2e.busy', JSON.stringify({
          disabled: button.disabled, text: button.textContent.trim(), busy: form.getAttribute('aria-busy'),
        })));
      });
      await page.click('#invia-email');
      await expectRunningJob(page, 'send');
      await expectText(page, '#job-label', "Invio dell'email a cliente@example.test");
      const busy = JSON.parse(await page.evaluate(() => sessionStorage.getItem('e2e.busy')) || 'null');
      check(busy && busy.disabled && busy.text === 'Invio in corso…' && busy.busy === 'true',
            `the send button while sending: ${JSON.stringify(busy)}`);
      await ctx.shot(page, 'send_job.png', true);
      // The mail timeout (30 s) passes; the page shows why nothing was sent.
      await page.locator('#job-error').waitFor({ state: 'visible', timeout: 60_000 });
      await expectText(page, '#job-error', 'Il server di posta «127.0.0.1» non ha risposto entro 30 secondi');
      check(await page.locator(`a[href="${invoicePath}"]`).count() > 0, 'no way back to the invoice');
      await ctx.shot(page, 'send_failed.png', true);
    });
  } finally {
    silent.close();
  }
  check(ctx.scriptErrors.length === 0, `script errors: ${ctx.scriptErrors.join('; ')}`);
  await context.close();
}

await runChecks(run);
