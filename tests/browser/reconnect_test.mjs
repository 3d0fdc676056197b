// The tail across a restart of the service: it notices the service is gone,
// reconnects by itself once it is back, and shows what was stored while it
// was away, each record once and in order, from the last record it had shown.
//
// The test that runs this restarts the service; the two meet through files in
// VARROW_HANDSHAKE: this script writes "shown" once the first records are on
// screen and "noticed" once the tail has seen the service go, and the test
// writes "restarted" once the new service is ready, after storing records
// straight into the table while no service ran (only a resume can bring those).
//
// Needs VARROW_PAGE_URL, VARROW_INGEST_URL and VARROW_HANDSHAKE.

import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT, launch, post, tailMessages, tailState, waitForTail } from './support.mjs';

const pageUrl = process.env.VARROW_PAGE_URL;
const ingestUrl = process.env.VARROW_INGEST_URL;
const handshake = process.env.VARROW_HANDSHAKE;
assert.ok(pageUrl && ingestUrl && handshake, 'VARROW_PAGE_URL, VARROW_INGEST_URL and VARROW_HANDSHAKE must be set');

async function untilFile(name, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!existsSync(join(handshake, name))) {
    assert.ok(Date.now() < deadline, `the test did not write "${name}" in time`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const browser = await launch();
const errors = [];
try {
  const page = await browser.newPage();
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(pageUrl, { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('#tail-state').textContent === 'live', WAIT);
  for (let i = 1; i <= 3; i++) await post(ingestUrl, 1, 'web', `before ${i}`);
  assert.deepEqual(await waitForTail(page, 3), ['before 3', 'before 2', 'before 1']);
  writeFileSync(join(handshake, 'shown'), '');

  await page.waitForFunction(() => document.querySelector('#tail-state').textContent.startsWith('reconnecting'),
                             { ...WAIT, timeout: 30000 });
  writeFileSync(join(handshake, 'noticed'), '');
  await untilFile('restarted', 60000);

  // The page's retries back off to at most 5 s; it is live again well within.
  await page.waitForFunction(() => document.querySelector('#tail-state').textContent === 'live',
                             { ...WAIT, timeout: 20000 });
  await post(ingestUrl, 2, 'web', 'after restart');
  await waitForTail(page, 7);
  // Nothing more arrives than once each.
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await tailMessages(page), ['after restart', 'while away 3', 'while away 2', 'while away 1',
                                              'before 3', 'before 2', 'before 1']);
  assert.equal(await tailState(page), 'live');
  assert.deepEqual(errors, [], 'the page raised no script errors');
  console.log('reconnect test: 1 passed, 0 failed');
} finally {
  await browser.close();
}
