// What the browser tests share: starting Debian's Chromium headless, posting
// records to the service, and reading the tail's rows.

import assert from 'node:assert/strict';
import puppeteer from 'puppeteer-core';

export const WAIT = { timeout: 10000, polling: 50 };

export function launch() {
  return puppeteer.launch({
    executablePath: process.env.VARROW_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-quic', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

export async function post(ingestUrl, lvl, app, msg, logT = new Date().toISOString(), token = null) {
  const response = await fetch(`${ingestUrl}/log`, {
    method: 'POST',
    headers: token ? { Authorization: `Bearer ${token}` } : {},
    body: JSON.stringify({ lvl, log_t: logT, app, meta: { host: 'db1', n: msg.length }, msg }),
  });
  assert.equal(response.status, 201, `POST /log answered ${response.status}`);
}

// The messages of the tail's rows, in the order shown.
export const tailMessages = (page) =>
  page.$$eval('#tail-rows .row', (rows) => rows.map((r) => r.children[3].textContent));

export async function waitForTail(page, count, wait = WAIT) {
  await page.waitForFunction((n) => document.querySelectorAll('#tail-rows .row').length >= n, wait, count);
  return tailMessages(page);
}

export const tailState = (page) => page.$eval('#tail-state', (el) => el.textContent);
