// Drives the service's page in headless Chromium: the live tail shows posted
// records, pausing and resuming loses and repeats none, the search pages
// older and reproduces itself from its link, and its chart counts the whole
// searched range through GET /volume. Screenshots of the tail and the
// search are kept in VARROW_ARTEFACTS.
//
// Needs a running service: VARROW_PAGE_URL (the admin listener's page),
// VARROW_INGEST_URL (the ingestion server). Exits non-zero on the first failure.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT, launch, post as postTo, tailMessages, waitForTail } from './support.mjs';

const pageUrl = process.env.VARROW_PAGE_URL;
const ingestUrl = process.env.VARROW_INGEST_URL;
const artefacts = process.env.VARROW_ARTEFACTS ?? 'page-artefacts';
assert.ok(pageUrl && ingestUrl, 'VARROW_PAGE_URL and VARROW_INGEST_URL must be set');
mkdirSync(artefacts, { recursive: true });

const post = (...args) => postTo(ingestUrl, ...args);

const browser = await launch();
const errors = [];
try {
  const page = await browser.newPage();
  page.on('pageerror', (error) => errors.push(error.message));
  const volumeAsked = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/volume') volumeAsked.push(request.url());
  });
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(pageUrl, { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('#tail-state').textContent === 'live', WAIT);

  // Live: newest on top by default.
  for (let i = 1; i <= 5; i++) await post(i % 4, i % 2 ? 'web' : 'worker', `live ${i}`);
  let shown = await waitForTail(page, 5);
  assert.deepEqual(shown, ['live 5', 'live 4', 'live 3', 'live 2', 'live 1']);

  // Paused: nothing arrives; resumed: what was stored meanwhile, each once.
  await page.click('#tail-pause');
  await page.waitForFunction(() => document.querySelector('#tail-state').textContent === 'paused', WAIT);
  for (let i = 1; i <= 5; i++) await post(3, 'web', `while paused ${i}`);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await tailMessages(page)).length, 5, 'a paused tail shows nothing new');
  await page.click('#tail-pause');
  await page.waitForFunction(() => document.querySelector('#tail-state').textContent === 'live', WAIT);
  await post(1, 'web', 'after resume');
  shown = await waitForTail(page, 11);
  assert.deepEqual(shown, ['after resume', 'while paused 5', 'while paused 4', 'while paused 3', 'while paused 2',
                           'while paused 1', 'live 5', 'live 4', 'live 3', 'live 2', 'live 1']);

  // Keyboard: a focused row opens its meta with Enter.
  await page.focus('#tail-rows .row');
  await page.keyboard.press('Enter');
  const detail = await page.$eval('#tail-rows .meta', (pre) => pre.textContent);
  assert.match(detail, /"host": "db1"/);

  // Oldest on top, as a toggle.
  await page.click('#tail-newest-top');
  shown = await tailMessages(page);
  assert.equal(shown[0], 'live 1');
  assert.equal(shown[shown.length - 1], 'after resume');
  await page.click('#tail-newest-top');

  // A filtered tail: Error records of web only.
  await page.type('#tail-apps', 'web');
  await page.select('#tail-level', '3');
  await page.click('#tail-filters button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#tail-state').textContent === 'live', WAIT);
  await post(3, 'worker', 'worker error');
  await post(1, 'web', 'web info');
  await post(3, 'web', 'web error');
  shown = await waitForTail(page, 1);
  assert.deepEqual(shown, ['web error']);
  await page.$eval('#tail-apps', (input) => { input.value = ''; });
  await page.select('#tail-level', '0');
  await page.click('#tail-filters button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#tail-state').textContent === 'live', WAIT);

  // More than a page of records for the search, one second apart.
  const base = Date.UTC(2021, 2, 4, 10, 0, 0);
  for (let i = 0; i < 80; i++) await post(i % 4, 'batch', `bulk ${i}`, new Date(base + i * 1000).toISOString());
  await waitForTail(page, 80);
  await page.screenshot({ path: join(artefacts, 'tail.png') });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await page.screenshot({ path: join(artefacts, 'tail-dark.png') });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

  // A flood: the rows kept stay bounded and nothing around them moves.
  const layout = () => page.evaluate(() => ['.stats', '#tail-chart', '#tail-rows', '#tail-filters'].map((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return [sel, r.x, r.y, r.width, r.height];
  }));
  const before = await layout();
  for (let chunk = 0; chunk < 1100; chunk += 50) {
    await Promise.all(Array.from({ length: 50 }, (_, i) => post(i % 4, 'flood', `flood ${chunk + i}`)));
  }
  await page.waitForFunction((n) => document.querySelector('#tail-count').value === String(n), WAIT, 1000);
  assert.equal((await tailMessages(page)).length, 1000);
  assert.deepEqual(await layout(), before);

  // Search: newest first, a page of 70, then the older rest.
  await page.click('#tab-search');
  await page.waitForFunction(() => [...document.querySelectorAll('#search-apps option')].some((o) => o.value === 'batch'), WAIT);
  await page.select('#search-apps', 'batch');
  await page.type('#search-regex', '^bulk');
  await page.click('#search-form button[type=submit]');
  await page.waitForFunction(() => document.querySelectorAll('#search-rows tr.record').length === 70, WAIT);
  const results = () => page.$$eval('#search-rows tr.record', (rows) => rows.map((r) => r.children[3].textContent));
  let found = await results();
  assert.equal(found[0], 'bulk 79');
  assert.equal(found[69], 'bulk 10');
  // The chart shows every matching record, not the page of 70 loaded: the
  // service counted them.
  const chartLabel = (p) => p.$eval('#search-chart', (c) => c.getAttribute('aria-label'));
  await page.waitForFunction(
    () => /^80 records/.test(document.querySelector('#search-chart').getAttribute('aria-label')), WAIT);
  assert.ok(volumeAsked.length > 0 && volumeAsked.every((url) => /[?&]bucket=[0-9]+(&|$)/.test(url)),
    `the chart asked GET /volume with a bucket: ${volumeAsked.join(' ')}`);
  assert.ok(volumeAsked.every((url) => url.includes('apps[]=batch') && url.includes('search_regex=%5Ebulk')),
    'the chart counts what the search lists');
  await page.click('#search-older');
  await page.waitForFunction(() => document.querySelectorAll('#search-rows tr.record').length === 80, WAIT);
  found = await results();
  assert.deepEqual(found, Array.from({ length: 80 }, (_, i) => `bulk ${79 - i}`));
  await page.waitForFunction(() => document.querySelector('#search-older').disabled, WAIT);
  await page.screenshot({ path: join(artefacts, 'search.png') });

  // The link reproduces the search in a fresh page.
  const link = await page.$eval('#search-link', (a) => a.href);
  assert.match(link, /#search\?apps\[\]=batch&search_regex=%5Ebulk/);
  const again = await browser.newPage();
  again.on('pageerror', (error) => errors.push(error.message));
  await again.goto(link, { waitUntil: 'load' });
  await again.waitForFunction(() => document.querySelectorAll('#search-rows tr.record').length === 70, WAIT);
  assert.equal(await again.$eval('#search-regex', (input) => input.value), '^bulk');
  await again.waitForFunction(
    () => /^80 records/.test(document.querySelector('#search-chart').getAttribute('aria-label')), WAIT);
  assert.match(await chartLabel(again), /per 5 s$/);

  assert.deepEqual(errors, [], 'the page raised no script errors');
  console.log('page test: 1 passed, 0 failed');
} finally {
  await browser.close();
}
