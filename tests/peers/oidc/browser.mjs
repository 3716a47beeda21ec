// Plays the browser of a sign-in: follows the authorization address, fills the
// provider's login and consent forms (keeping its cookies) and finally calls
// the redirect receiver. Prints the receiver's status.
// Arguments: authorization-address login redirect-base
const [start, login, redirectBase] = process.argv.slice(2);
if (!redirectBase) {
  console.error('usage: browser.mjs authorization-address login redirect-base');
  process.exit(2);
}

const cookies = new Map();
const keep = (res) => {
  for (const line of res.headers.getSetCookie()) {
    const [pair] = line.split(';');
    const at = pair.indexOf('=');
    cookies.set(pair.slice(0, at), pair.slice(at + 1));
  }
};
const cookieHeader = () => [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');

async function request(url, body) {
  const res = await fetch(url, {
    method: body ? 'POST' : 'GET',
    redirect: 'manual',
    headers: {
      cookie: cookieHeader(),
      ...(body ? { 'content-type': 'application/x-www-form-urlencoded' } : {}),
    },
    body,
  });
  keep(res);
  return res;
}

let url = start;
let body;
for (let step = 0; step < 20; step += 1) {
  if (url.startsWith(redirectBase)) {
    const res = await fetch(url);
    console.log(`RECEIVER ${res.status}`);
    process.exit(res.status === 200 ? 0 : 1);
  }
  const res = await request(url, body);
  body = undefined;
  const location = res.headers.get('location');
  if (location) {
    url = new URL(location, url).toString();
    continue;
  }
  const html = await res.text();
  const form = html.match(/<form[^>]*action="([^"]+)"[^>]*>([\s\S]*?)<\/form>/);
  if (!form) {
    console.error(`no form and no redirect at ${url} (${res.status}): ${html.slice(0, 300)}`);
    process.exit(1);
  }
  const fields = new URLSearchParams();
  for (const input of form[2].matchAll(/<input[^>]*>/g)) {
    const name = input[0].match(/name="([^"]+)"/)?.[1];
    if (!name) continue;
    const value = input[0].match(/value="([^"]*)"/)?.[1] ?? '';
    if (name === 'login') fields.set(name, login);
    else if (name === 'password') fields.set(name, 'any-password');
    else fields.set(name, value);
  }
  url = new URL(form[1].replaceAll('&amp;', '&'), url).toString();
  body = fields.toString();
}
console.error('too many steps');
process.exit(1);
