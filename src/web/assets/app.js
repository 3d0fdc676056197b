// The page's entry: finds the query API and the feed through the admin
// listener's config.json, asks for a read token if they want one, then runs
// the live tail and the search.

import { createAccess } from './access.js';
import { timeZone } from './format.js';
import { startSearch } from './search.js';
import { startTail } from './tail.js';

const $ = (id) => document.getElementById(id);

// Where the browser reaches a service: a wildcard or loopback host means the
// machine the page came from.
function origin(scheme, host, port) {
  const local = ['', '0.0.0.0', '::', '[::]', 'localhost', '127.0.0.1', '::1', '[::1]'];
  let name = local.includes(host) ? location.hostname : host;
  if (name.includes(':') && !name.startsWith('[')) name = `[${name}]`;
  return `${scheme}://${name}:${port}`;
}

function setupScheme() {
  const select = $('scheme');
  const apply = (value) => {
    if (value === 'auto') delete document.documentElement.dataset.scheme;
    else document.documentElement.dataset.scheme = value;
  };
  const saved = localStorage.getItem('varrow.scheme') ?? 'auto';
  select.value = saved;
  apply(saved);
  select.addEventListener('change', () => {
    localStorage.setItem('varrow.scheme', select.value);
    apply(select.value);
  });
}

function setupTabs(onShown) {
  const tabs = [$('tab-tail'), $('tab-search')];
  const show = (tab) => {
    for (const t of tabs) {
      const selected = t === tab;
      t.setAttribute('aria-selected', String(selected));
      t.tabIndex = selected ? 0 : -1;
      $(t.getAttribute('aria-controls')).hidden = !selected;
    }
    onShown(tab.id);
  };
  tabs.forEach((tab, i) => {
    tab.addEventListener('click', () => show(tab));
    tab.addEventListener('keydown', (event) => {
      if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
      const next = tabs[(i + (event.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
      show(next);
      next.focus();
    });
  });
  return () => show(tabs[1]);
}

async function main() {
  setupScheme();
  let searchShown = () => {};
  const showSearch = setupTabs((id) => {
    if (id === 'tab-search') searchShown();
  });
  $('zone').textContent = timeZone;
  const settings = await (await fetch('config.json')).json();
  const config = {
    api: origin(location.protocol === 'https:' ? 'https' : 'http', settings.api_host, settings.api_port),
    feed: origin(location.protocol === 'https:' ? 'wss' : 'ws', settings.ws_host, settings.ws_port),
  };
  // Nothing is asked of the APIs before the page may read them.
  const access = createAccess(config.api, { form: $('token-form'), input: $('token-input'), note: $('token-note') });
  await access.ready();
  startTail({ ...config, access }, {
    form: $('tail-filters'), apps: $('tail-apps'), level: $('tail-level'), regex: $('tail-regex'),
    pause: $('tail-pause'), clear: $('tail-clear'), newestTop: $('tail-newest-top'),
    state: $('tail-state'), rate: $('tail-rate'), count: $('tail-count'), max: $('tail-max'), note: $('tail-note'),
    chart: $('tail-chart'), rows: $('tail-rows'),
  });
  searchShown = startSearch({ ...config, access }, {
    form: $('search-form'), apps: $('search-apps'), from: $('search-from'), to: $('search-to'),
    regex: $('search-regex'), meta: $('search-meta'), link: $('search-link'), state: $('search-state'),
    chart: $('search-chart'), chartNote: $('search-chart-note'), rows: $('search-rows'), older: $('search-older'),
    knownApps: $('known-apps'),
  }, showSearch);
}

main();
