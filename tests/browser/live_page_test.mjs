// The live page in a real browser: Debian's chromium, driven by
// playwright-core, against the built program flashing four virtual boards
// from a plan, one of which goes silent and fails. The page must show four
// tiles, three passed and one failed with its cause, the Pareto must name
// that code, and a label made of markup must show as text, never run. No
// request may leave the program's own address. A screenshot is kept.
//
// Usage: node live_page_test.mjs SCREENSHOT
// The programs come from BOARDFLASH_BIN and VIRTUAL_BOARD_BIN.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const screenshot = process.argv[2];
const boardflash = process.env.BOARDFLASH_BIN;
const virtualBoard = process.env.VIRTUAL_BOARD_BIN;
const evil = '<img src=x onerror=alert(1)>';
const problems = [];
const check = (ok, what) => {
  console.log(`${ok ? 'ok' : 'not ok'} - ${what}`);
  if (!ok) problems.push(what);
};

async function firstLine(stream) {
  const lines = createInterface({ input: stream });
  const [line] = await once(lines, 'line');
  lines.close();
  return line;
}

const scratch = mkdtempSync(join(tmpdir(), 'boardflash-page-'));
const children = [];
let browser;
let profile;
try {
  // The browser first: it may take seconds to start on a busy machine, and
  // the run must still be going when the page opens.
  profile = mkdtempSync(join(tmpdir(), 'boardflash-chromium-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--disable-quic'],
    viewport: { width: 1200, height: 800 },
  });
  const page = browser.pages()[0] || await browser.newPage();
  writeFileSync(join(scratch, 'fw.bin'), Buffer.alloc(40000, 0x5a));
  // The fourth board goes silent at its second data frame: no_reply after 8 s.
  const scripts = [[], [], [], ['--silent', 'data:2']];
  const ports = [];
  for (const script of scripts) {
    const board = spawn(virtualBoard, ['--name', 'Board1', ...script], { stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(board);
    ports.push(await firstLine(board.stdout));
  }
  const labels = [evil, 'SN-0002', 'SN-0003', 'SN-0004'];
  writeFileSync(join(scratch, 'plan.csv'),
                'port,board,image,label\n' + ports.map((p, i) => `${p},Board1,fw.bin,${labels[i]}\n`).join(''));
  const run = spawn(boardflash, ['--plan', join(scratch, 'plan.csv'), '--baud', '115200', '--serve', '0'],
                    { stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(run);
  const told = await firstLine(run.stderr);
  const url = (told.match(/http:\/\/127\.0\.0\.1:\d+\//) || [])[0];
  check(Boolean(url), `the program tells where its page is: ${told}`);
  const ended = once(run, 'exit');

  const dialogs = [];
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  const elsewhere = [];
  page.on('request', (request) => {
    if (!request.url().startsWith(url) && !request.url().startsWith('data:')) elsewhere.push(request.url());
  });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));

  await page.goto(url);
  await page.locator('[data-tile]').nth(3).waitFor({ timeout: 10000 });
  check(await page.locator('[data-tile]').count() === 4, 'four tiles, one per board');
  await page.waitForFunction(() => {
    const states = [...document.querySelectorAll('[data-tile]')].map((t) => t.dataset.state);
    return states.filter((s) => s === 'done').length === 3 && states.includes('failed');
  }, null, { timeout: 20000 });
  check(true, 'three tiles turn passed and one failed');
  const failed = page.locator('[data-tile][data-state="failed"]');
  check(await failed.getAttribute('data-port') === ports[3], 'the failed tile is the silent board\'s port');
  const failedText = await failed.innerText();
  check(/no reply|no OK or NO reply/i.test(failedText) && failedText.includes('no_reply'),
        `the failed tile shows its cause: ${failedText.replace(/\n/g, ' | ')}`);
  for (const tile of await page.locator('[data-tile]').all()) {
    const text = await tile.innerText();
    check(/\b\d{1,3}%/.test(text), `a tile shows its progress as NN%: ${await tile.getAttribute('data-port')}`);
  }
  const doneText = await page.locator('[data-tile][data-state="done"]').first().innerText();
  check(doneText.includes('100%'), 'a passed tile shows 100%');
  check((await page.locator('[data-pareto]').innerText()).includes('no_reply'), 'the Pareto names no_reply');
  const labelled = page.locator(`[data-tile][data-port="${ports[0]}"]`);
  check((await labelled.innerText()).includes(evil), 'the label made of markup shows as text');
  check(await page.locator('[data-tile] img').count() === 0, 'no element was made of a label');
  check((await page.locator('#hours rect').count()) >= 1, 'the passed-per-hour chart has a bar');
  await ended;
  await page.waitForFunction(() => document.getElementById('status').textContent === 'run ended', null,
                             { timeout: 5000 });
  check(true, 'the page tells the run ended, and keeps its tiles');
  check(await page.locator('[data-tile]').count() === 4, 'the tiles stay after the run');
  await page.screenshot({ path: screenshot, fullPage: true });
  check(dialogs.length === 0, `no script ran from the data: ${dialogs}`);
  check(elsewhere.length === 0, `no request left the program's address: ${elsewhere}`);
  check(pageErrors.length === 0, `no error in the page's script: ${pageErrors}`);
  check(run.exitCode === 1, `the run's status is 1 (one board failed): ${run.exitCode}`);
} catch (error) {
  problems.push(String(error && error.stack || error));
  console.log(`not ok - ${error}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (profile) rmSync(profile, { recursive: true, force: true });
  for (const child of children) if (child.exitCode === null) child.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
}
console.log(problems.length ? `${problems.length} problem(s)` : 'the live page works in chromium');
process.exit(problems.length ? 1 : 0);
