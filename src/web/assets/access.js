// The read token, when the service wants one: asked for once the query API
// refuses the page, kept for this tab's session only (sessionStorage), sent
// on every request (Authorization) and on the feed (as a WebSocket
// subprotocol: browsers cannot set headers there, and a URL would end up in
// proxies' logs).

const KEY = 'varrow.read_token';
const FEED_PROTOCOL = 'varrow';
const BEARER_PROTOCOL = 'varrow.bearer.';

// Unpadded base64url of the token's bytes: the characters a protocol name may hold.
function base64url(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function createAccess(apiUrl, el) {
  let token = sessionStorage.getItem(KEY);
  let asking = null;  // the pending prompt, shared by every refused request

  function headers() {
    return token ? { Authorization: `Bearer ${token}` } : {};
  }

  // Shows the form with `reason` and resolves once a token is entered.
  function ask(reason) {
    el.note.textContent = reason;
    el.form.hidden = false;
    if (asking) return asking;
    asking = new Promise((resolve) => {
      el.form.addEventListener('submit', function submitted(event) {
        event.preventDefault();
        const entered = el.input.value.trim();
        if (!entered) return;
        el.form.removeEventListener('submit', submitted);
        token = entered;
        sessionStorage.setItem(KEY, token);
        el.input.value = '';
        asking = null;
        resolve();
      });
    });
    el.input.focus();
    return asking;
  }

  function refusal(status) {
    if (status === 403) return 'The service refused this token: it does not allow reading. Enter a read token.';
    if (token) return 'The service refused this token. Enter a read token.';
    return 'The service wants a read token to show its logs.';
  }

  // fetch with the token; a refusal asks for another and tries again.
  async function authFetch(url, options = {}) {
    for (;;) {
      const response = await fetch(url, { ...options, headers: { ...(options.headers ?? {}), ...headers() } });
      if (response.status !== 401 && response.status !== 403) return response;
      sessionStorage.removeItem(KEY);
      await ask(refusal(response.status));
    }
  }

  // Resolves once the query API answers the page: the feed takes the same token.
  async function ready() {
    for (;;) {
      let response;
      try {
        response = await fetch(`${apiUrl}/apps`, { headers: headers() });
      } catch {
        return;  // unreachable: the views say so themselves
      }
      if (response.status !== 401 && response.status !== 403) {
        el.form.hidden = true;
        el.note.textContent = '';
        return;
      }
      sessionStorage.removeItem(KEY);
      await ask(refusal(response.status));
    }
  }

  // The feed's subprotocols: the token's only beside the feed's own, the one
  // the service answers with.
  function protocols() {
    return token ? [FEED_PROTOCOL, BEARER_PROTOCOL + base64url(token)] : [];
  }

  return { fetch: authFetch, ready, protocols };
}
