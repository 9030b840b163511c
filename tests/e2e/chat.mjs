// Two colleagues chatting in two browser contexts against the real server:
// the administrator at a desk (1366×768), a colleague on a phone (390×844).
// One writes with a mention and an image; the other sees it live, reacts,
// and the first sees the reaction; typing, replies and their quotes kept up
// to date, a dropped connection, search and the channel's members follow.
//
//   node tests/e2e/chat.mjs <build folder>
import fsp from 'node:fs/promises';
import zlib from 'node:zlib';

import { check, clickAndLoad, expectPath, expectText, readYaml, runChecks, signIn, STEP_TIMEOUT_MS } from './harness.mjs';

// A small real PNG (a blue rectangle), so that the preview has something to show.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // truecolour
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, Buffer.from([47, 111, 179]))]);
  const pixels = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
                        chunk('IDAT', zlib.deflateSync(pixels)), chunk('IEND', Buffer.alloc(0))]);
}

const messageWith = (text) => `.chat-msg:has(.chat-text:text-is("${text}")), .chat-msg:has(.chat-text:has-text("${text}"))`;
// Only a message whose whole text is this ("numero 1" is not "numero 11").
const exactMessage = (text) => `.chat-msg:has(.chat-text:text-is("${text}"))`;

async function waitVisible(page, selector, what) {
  try {
    await page.locator(selector).first().waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS });
  } catch {
    check(false, `${what}: ${selector} did not show`);
  }
}

async function run(ctx) {
  const { browser, base, shot } = ctx;
  const yaml = await fsp.readFile(ctx.yamlFile, 'utf8');
  const adminEmail = readYaml(yaml, 'security', 'initial_admin_email');
  const adminPassword = readYaml(yaml, 'security', 'initial_admin_password');
  const newUserPassword = readYaml(yaml, 'security', 'new_user_password');
  const colleague = 'bruno.bianchi@studio.test';

  const desk = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'it-IT' });
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'it-IT', isMobile: true, hasTouch: true });
  const a = await desk.newPage();
  const b = await phone.newPage();
  ctx.pages = [a, b];
  for (const p of ctx.pages) {
    p.setDefaultTimeout(STEP_TIMEOUT_MS);
    p.on('pageerror', (err) => ctx.scriptErrors.push(`${p.url()}: ${err.message}`));
  }

  await ctx.step('the administrator adds a colleague, who joins the general chat', async () => {
    await signIn(a, base, adminEmail, adminPassword);
    await a.goto(`${base}/utenti/new`);
    await a.fill('input[name="email"]', colleague);
    await a.fill('input[name="nome"]', 'Bruno');
    await a.fill('input[name="cognome"]', 'Bianchi');
    await clickAndLoad(a, '#user-form button[type="submit"]');
    await expectPath(a, '/utenti');
    await signIn(b, base, colleague, newUserPassword);
    await expectPath(b, '/ui');
  });

  await ctx.step('the chat at a desk opens the general channel, of which the administrator is a member; on a phone the list first', async () => {
    await a.click('nav a.nav-link[href="/chat"]');
    await expectPath(a, '/chat');
    await expectText(a, '#channel-title', 'Chat Generale');
    await waitVisible(a, '#message-input', 'desk composer');
    await b.goto(`${base}/chat`);
    await waitVisible(b, '.chat-chan:has-text("Chat Generale")', 'phone channel list');
    check(await b.locator('#conversation').isHidden(), 'the phone shows the conversation before a channel is chosen');
    const width = await b.evaluate(() => document.documentElement.scrollWidth);
    check(width <= 390, `the chat page is ${width}px wide at a 390px viewport`);
    await shot(b, 'chat_phone_list.png');
    await b.tap('.chat-chan:has-text("Chat Generale")');
    await waitVisible(b, '#message-input', 'phone composer');
    check(await b.locator('.chat-sidebar').isHidden(), 'the phone keeps the list beside the conversation');
    await expectText(b, '#chat-status', '');
  });

  await ctx.step('typing shows on the other side', async () => {
    await b.locator('#message-input').pressSequentially('Sto scri');
    await expectText(a, '#typing', 'Bruno sta scrivendo');
    await b.fill('#message-input', '');
  });

  await ctx.step('the administrator writes with a mention from the completion and an image', async () => {
    await a.locator('#message-input').pressSequentially('Ciao @Bru');
    await waitVisible(a, '#mention-list li:has-text("Bruno")', 'mention completion');
    await a.keyboard.press('Enter');
    check(await a.inputValue('#message-input') === 'Ciao @Bruno, ', `completion gave "${await a.inputValue('#message-input')}"`);
    await a.locator('#message-input').pressSequentially('ecco la foto del documento');
    await a.setInputFiles('#file-input', { name: 'foto.png', mimeType: 'image/png', buffer: png(120, 80) });
    await waitVisible(a, '.chat-pending:has-text("foto.png")', 'chosen file');
    await a.keyboard.press('Enter');
    await waitVisible(a, `${messageWith('ecco la foto del documento')} .chat-image img`, 'own message with its image');
  });

  await ctx.step('the colleague sees it live with the mention, the preview and a notice', async () => {
    const msg = messageWith('ecco la foto del documento');
    await waitVisible(b, `${msg} .chat-mention:text-is("@Bruno")`, 'the mention');
    await waitVisible(b, `${msg} .chat-image img`, 'the image preview');
    await b.waitForFunction((sel) => {
      const img = document.querySelector(sel);
      return img && img.complete && img.naturalWidth === 120;
    }, `.chat-image img`, { timeout: STEP_TIMEOUT_MS });
    await expectText(b, '#toasts', 'ti ha menzionato');
    await shot(b, 'chat_phone_conversation.png');
  });

  await ctx.step('the colleague reacts and the administrator sees the reaction', async () => {
    const msg = b.locator(messageWith('ecco la foto del documento')).first();
    await msg.locator('.chat-text').tap();
    await msg.locator('button[aria-label="Reagisci"]').tap();
    await msg.locator('button[aria-label="Reagisci con 👍"]').tap();
    await waitVisible(b, '.chat-reaction.mine:has-text("👍 1")', 'own reaction');
    await waitVisible(a, '.chat-reaction:has-text("👍 1")', 'the reaction, live');
    const who = await a.locator('.chat-reaction').first().getAttribute('title');
    check(who === 'Bruno', `the reaction names "${who}"`);
  });

  await ctx.step('a reply carries its quote', async () => {
    const msg = b.locator(messageWith('ecco la foto del documento')).first();
    await msg.locator('.chat-text').tap();
    await msg.locator('button[aria-label="Rispondi"]').tap();
    await expectText(b, '#reply-box', 'Rispondi a');
    await b.fill('#message-input', 'Ricevuta, grazie');
    await b.tap('#send-btn');
    await waitVisible(a, `${exactMessage('Ricevuta, grazie')} .chat-quote:has-text("ecco la foto")`, 'the reply with its quote');
  });

  await ctx.step('an edit of the quoted message changes the quote live on the other side', async () => {
    const own = a.locator(messageWith('ecco la foto del documento')).first();
    await own.hover();
    await own.locator('button[aria-label="Modifica"]').click();
    await a.locator('.chat-editor textarea').fill('ecco la foto del documento firmato');
    await a.locator('.chat-editor textarea').press('Enter');
    await waitVisible(b, `${exactMessage('Ricevuta, grazie')} .chat-quote:has-text("documento firmato")`, 'the quote, live');
  });

  await ctx.step('after a dropped connection the page reconnects and shows what came meanwhile', async () => {
    await a.evaluate(() => window.novatrioChat.socket.ws.close());
    await expectText(a, '#chat-status', 'Disconnesso');
    await b.fill('#message-input', 'Scritto mentre eri disconnesso');
    await b.tap('#send-btn');
    await waitVisible(a, messageWith('Scritto mentre eri disconnesso'), 'the message sent during the drop');
    await a.waitForFunction(() => document.getElementById('chat-status').textContent === '', null, { timeout: STEP_TIMEOUT_MS });
  });

  await ctx.step('search finds the message across channels and opens it', async () => {
    await a.fill('#search-input', 'FOTO');
    await expectText(a, '#search-results', '1 risultati');
    await a.click('#search-results .chat-result');
    await waitVisible(a, '.chat-msg.is-highlighted', 'the found message');
    await a.fill('#search-input', '');
    await waitVisible(a, '#channel-list', 'channel list back');
    await shot(a, 'chat_desk.png');
  });

  await ctx.step('a direct conversation with the user picker', async () => {
    await a.click('#chat-new');
    await a.click('#new-dm');
    await waitVisible(a, '#user-picker button:has-text("Bruno")', 'the colleague in the picker');
    await a.click('#user-picker button:has-text("Bruno")');
    await expectText(a, '#channel-title', 'Bruno');
    await a.fill('#message-input', 'Solo per te');
    await a.keyboard.press('Enter');
    await b.tap('#chat-back');
    await waitVisible(b, '.chat-group:has-text("Messaggi diretti") .chat-chan.has-unread', 'the new conversation, unread');
  });

  await ctx.step('one\'s own message edited and deleted, live on the other side', async () => {
    await b.tap('.chat-chan:has-text("Amministratore")');
    await waitVisible(b, messageWith('Solo per te'), 'the direct message');
    const own = a.locator(messageWith('Solo per te')).first();
    await own.hover();
    await own.locator('button[aria-label="Modifica"]').click();
    await a.locator('.chat-editor textarea').fill('Solo per te, riservato');
    await a.locator('.chat-editor textarea').press('Enter');
    await waitVisible(b, `${messageWith('Solo per te, riservato')} .chat-edited`, 'the edit, live');
    const edited = a.locator(messageWith('Solo per te, riservato')).first();
    await edited.hover();
    await edited.locator('button[aria-label="Elimina"]').click();
    await a.click('#confirm-ok');
    await b.locator(messageWith('Solo per te, riservato')).waitFor({ state: 'detached' });
  });

  await ctx.step('older messages come in on scrolling up', async () => {
    await b.evaluate(() => {
      const page = window.novatrioChat;
      for (let i = 1; i <= 60; i++) page.socket.send({ type: 'message', channel_id: page.current, message: `Messaggio numero ${i}` });
    });
    await waitVisible(b, messageWith('Messaggio numero 60'), 'the last of sixty');
    const dm = new URL(b.url()).searchParams.get('channel');
    await a.goto(`${base}/chat?channel=${dm}`);
    await waitVisible(a, messageWith('Messaggio numero 60'), 'the newest page');
    const first = await a.locator('#messages .chat-msg').count();
    check(first === 50, `the first page holds ${first} messages`);
    await a.locator('#messages').evaluate((box) => { box.scrollTop = 0; });
    await waitVisible(a, exactMessage('Messaggio numero 1'), 'the oldest, after scrolling up');
    const all = await a.locator('#messages .chat-msg').count();
    check(all === 60, `after scrolling up ${all} messages are shown`);
    await shot(b, 'chat_phone_dm.png');
  });

  await ctx.step('live messages that cross on the wire take their place by id', async () => {
    const last = await a.evaluate(() => {
      const page = window.novatrioChat;
      const newest = page.view.newest().id;
      const notice = (id, text) => ({ type: 'message', message_id: id, channel_id: page.current, from_user_id: 0,
                                      from_user_name: 'Prova', message: text, timestamp: page.view.newest().timestamp,
                                      mentions: [] });
      page.onMessage(notice(newest + 2, 'Incrocio secondo'));
      page.onMessage(notice(newest + 1, 'Incrocio primo'));
      return [...document.querySelectorAll('#messages .chat-text')].slice(-2).map((n) => n.textContent);
    });
    check(last.join(' | ') === 'Incrocio primo | Incrocio secondo', `crossed messages show as ${last.join(' | ')}`);
  });

  await ctx.step('channel details: members with roles', async () => {
    await a.click('.chat-chan:has-text("Chat Generale")');
    await a.click('#channel-info-btn');
    await expectText(a, '#info-details', 'Canale generale');
    await a.click('#tab-members-btn');
    await expectText(a, '#members-list', 'Bruno');
    await a.locator('#tab-members.show').waitFor();
    await a.waitForTimeout(300);  // the tab's fade
    await shot(a, 'chat_desk_members.png');
  });

  await ctx.step('a group channel: created with a member, renamed by its administrator, renamed live for the member', async () => {
    await a.keyboard.press('Escape');
    await a.click('#chat-new');
    await a.click('#new-group');
    await a.fill('#new-name', 'Causa Rossi');
    await a.fill('#new-description', 'Atti e udienze');
    await a.check('#user-picker label:has-text("Bruno") input');
    await a.click('#new-submit');
    await expectText(a, '#channel-title', 'Causa Rossi');
    await b.tap('#chat-back');
    await waitVisible(b, '.chat-chan:has-text("Causa Rossi")', 'the new channel in the member\'s list');
    await a.click('#channel-info-btn');
    await a.click('[data-bs-target="#tab-settings"]');
    await a.fill('#set-name', 'X');
    await a.click('#settings-form button[type="submit"]');
    await expectText(a, '#set-name-error', 'Nome troppo corto (minimo 2 caratteri)');
    await a.fill('#set-name', 'Causa Rossi c. Verdi');
    await a.click('#settings-form button[type="submit"]');
    await expectText(a, '#channel-title', 'Causa Rossi c. Verdi');
    await waitVisible(b, '.chat-chan:has-text("Causa Rossi c. Verdi")', 'the new name, live');
    await a.locator('#info-modal').waitFor({ state: 'hidden' });
    await shot(a, 'chat_desk_group.png');
  });

  await ctx.step('a new practice has its channel, reached from the practice page and back', async () => {
    await a.goto(`${base}/pratiche/new`);
    await a.fill('#f-numero', '41');
    await clickAndLoad(a, '#practice-form button[type="submit"]');
    const m = /\/pratiche\/(\d+)\/edit$/.exec(new URL(a.url()).pathname);
    check(m, `after creating the practice the page is ${a.url()}`);
    await a.click('#chat-pratica');
    await expectPath(a, '/chat');
    await expectText(a, '#channel-title', 'Pratica #41');
    await expectText(a, '#channel-list', 'Pratiche');
    await expectText(a, '#channel-pratica', 'Pratica n. 41');
    await clickAndLoad(a, '#channel-pratica');
    await expectPath(a, `/pratiche/${m[1]}/edit`);
    await a.goBack();
    await expectText(a, '#channel-title', 'Pratica #41');
    await shot(a, 'chat_desk_pratica.png');
  });

  check(ctx.scriptErrors.length === 0, `script errors in the pages:\n  ${ctx.scriptErrors.join('\n  ')}`);
}

await runChecks(run);
