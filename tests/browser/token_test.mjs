// The page of a service that wants tokens: it asks for a read token, says
// plainly when one is refused and why, keeps the accepted one for the tab's
// session, and sends it on its requests and its feed, never in a URL.
//
// Needs a running service with tokens: VARROW_PAGE_URL, VARROW_INGEST_URL,
// VARROW_READ_TOKEN, VARROW_INGEST_TOKEN (an ingest-only token). Exits
// non-zero on the first failure.

import assert from 'node:assert/strict';
import { WAIT, launch, post, waitForTail } from './support.mjs';

const { VARROW_PAGE_URL: pageUrl, VARROW_INGEST_URL: ingestUrl } = process.env;
const { VARROW_READ_TOKEN: readToken, VARROW_INGEST_TOKEN: ingestToken } = process.env;
assert.ok(pageUrl && ingestUrl && readToken && ingestToken, 'the service and its tokens must be given');

const noteShows = (page, text) =>
  page.waitForFunction((t) => {
    const form = document.querySelector('#token-form');
    return !form.hidden && document.querySelector('#token-note').textContent.includes(t);
  }, WAIT, text);

async function enter(page, token) {
  await page.$eval('#token-input', (input) => { input.value = ''; });
  await page.type('#token-input', token);
  await page.click('#token-form button[type="submit"]');
}

const browser = await launch();
const errors = [];
try {
  const page = await browser.newPage();
  page.on('pageerror', (error) => errors.push(error.message));
  const urls = [];
  page.on('request', (request) => urls.push(request.url()));
  await page.goto(pageUrl, { waitUntil: 'load' });

  // Asked, before anything is shown.
  await noteShows(page, 'wants a read token');
  assert.equal(await page.$eval('#tail-state', (el) => el.textContent), 'connecting');

  // A token the service does not know, then one that may not read.
  await enter(page, 'not-a-token');
  await noteShows(page, 'refused this token');
  await enter(page, ingestToken);
  await noteShows(page, 'does not allow reading');

  // The read token: the form goes, the feed opens, records arrive.
  await enter(page, readToken);
  await page.waitForFunction(() => document.querySelector('#token-form').hidden, WAIT);
  await page.waitForFunction(() => document.querySelector('#tail-state').textContent === 'live', WAIT);
  await post(ingestUrl, 2, 'web', 'with a token 1', undefined, ingestToken);
  await post(ingestUrl, 3, 'web', 'with a token 2', undefined, ingestToken);
  assert.deepEqual(await waitForTail(page, 2), ['with a token 2', 'with a token 1']);

  // The search reads with it too.
  await page.click('#tab-search');
  await page.click('#search-form button[type="submit"]');
  await page.waitForFunction(() => document.querySelectorAll('#search-rows tr').length >= 2, WAIT);

  // Kept for the tab's session: a reload asks nothing.
  assert.equal(await page.evaluate(() => sessionStorage.getItem('varrow.read_token')), readToken);
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('#tail-state').textContent === 'live', WAIT);
  assert.equal(await page.$eval('#token-form', (form) => form.hidden), true);

  // Never in a URL, where proxies would log it.
  for (const url of urls) {
    for (const token of [readToken, ingestToken]) assert.ok(!url.includes(token), `a token in ${url}`);
  }
  assert.deepEqual(errors, []);
  console.log('token page test passed');
} finally {
  await browser.close();
}
