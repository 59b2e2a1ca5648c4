// A small W3C WebDriver client over HTTP: just the calls the window's end-to-end tests and the window
// benchmark make against WebKitWebDriver.

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export const Keys = { ESCAPE: '\uE00C', ENTER: '\uE007' };

export class WebDriverError extends Error {
  constructor(method, route, status, value) {
    super(`${method} ${route} failed (${status}): ${value?.error ?? ''} ${value?.message ?? JSON.stringify(value)}`);
    this.code = value?.error;
  }
}

async function call(base, method, route, body, timeoutMs = 120_000) {
  const response = await fetch(base + route, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await response.text();
  let parsed = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = { value: { error: 'unreadable answer', message: text } };
  }
  if (!response.ok) throw new WebDriverError(method, route, response.status, parsed.value);
  return parsed.value;
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }
  json() {
    return { [ELEMENT_KEY]: this.id };
  }
  #route(suffix) {
    return `/element/${this.id}${suffix}`;
  }
  click() {
    return this.session.request('POST', this.#route('/click'), {});
  }
  clear() {
    return this.session.request('POST', this.#route('/clear'), {});
  }
  sendKeys(text) {
    return this.session.request('POST', this.#route('/value'), { text });
  }
  text() {
    return this.session.request('GET', this.#route('/text'));
  }
  enabled() {
    return this.session.request('GET', this.#route('/enabled'));
  }
  attribute(name) {
    return this.session.request('GET', this.#route(`/attribute/${encodeURIComponent(name)}`));
  }
  property(name) {
    return this.session.request('GET', this.#route(`/property/${encodeURIComponent(name)}`));
  }
  find(xpath) {
    return this.session.elementFrom(this.session.request('POST', this.#route('/element'), { using: 'xpath', value: xpath }));
  }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  // A session of the program at `binary`, started by the driver with `args`.
  static async start(driverUrl, binary, args = [], { timeoutMs = 60_000 } = {}) {
    const capabilities = { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } };
    const value = await call(driverUrl, 'POST', '/session', { capabilities }, timeoutMs);
    return new Session(driverUrl, value.sessionId);
  }

  request(method, route, body, timeoutMs) {
    return call(this.base, method, `/session/${this.id}${route}`, body, timeoutMs);
  }

  async end() {
    await call(this.base, 'DELETE', `/session/${this.id}`, undefined, 30_000);
  }

  setImplicitWait(ms) {
    return this.request('POST', '/timeouts', { implicit: ms });
  }

  setScriptTimeout(ms) {
    return this.request('POST', '/timeouts', { script: ms });
  }

  async elementFrom(promise) {
    const value = await promise;
    return new Element(this, value[ELEMENT_KEY]);
  }

  find(xpath) {
    return this.elementFrom(this.request('POST', '/element', { using: 'xpath', value: xpath }));
  }

  async findAll(xpath) {
    const values = await this.request('POST', '/elements', { using: 'xpath', value: xpath });
    return values.map((value) => new Element(this, value[ELEMENT_KEY]));
  }

  // Runs `fn` (a function, sent as its source) in the page with `args`; elements may be passed as args.
  execute(fn, ...args) {
    return this.request('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments);`, args: wire(args) });
  }

  // Runs `fn` in the page; `fn` receives `args` and then the callback that ends the script with its value.
  executeAsync(fn, ...args) {
    return this.request('POST', '/execute/async', { script: `return (${fn}).apply(null, arguments);`, args: wire(args) });
  }

  // The visible page as PNG bytes.
  async screenshot() {
    return Buffer.from(await this.request('GET', '/screenshot'), 'base64');
  }
}

function wire(args) {
  return args.map((arg) => (arg instanceof Element ? arg.json() : arg));
}

// XPath string literal for any text (XPath 1.0 has no escapes).
export function xpathLiteral(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text
    .split("'")
    .map((part) => `'${part}'`)
    .join(`, "'", `)})`;
}
