// A throw-away OpenID provider over HTTPS on 127.0.0.1 with the routes of the
// Google-shaped sign-in. Prints "LISTENING <port>" once it serves.
// Arguments: certificate key client_id client_secret
import { generateKeyPairSync, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';

import Provider from 'oidc-provider';

const [cert, key, clientId, clientSecret] = process.argv.slice(2);
if (!clientSecret) {
  console.error('usage: provider.mjs certificate key client_id client_secret');
  process.exit(2);
}

const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
const jwk = { ...privateKey.export({ format: 'jwk' }), kid: randomUUID(), alg: 'RS256', use: 'sig' };

let provider;
const server = https.createServer(
  { cert: readFileSync(cert), key: readFileSync(key) },
  (req, res) => provider.callback()(req, res),
);

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  provider = new Provider(`https://127.0.0.1:${port}`, {
    clients: [{
      client_id: clientId,
      client_secret: clientSecret,
      application_type: 'native',
      redirect_uris: ['http://127.0.0.1/'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_post',
    }],
    routes: { authorization: '/o/oauth2/v2/auth', token: '/token' },
    jwks: { keys: [jwk] },
    scopes: ['openid', 'email', 'offline_access'],
    claims: { openid: ['sub'], email: ['email', 'email_verified'] },
    conformIdTokenClaims: false,
    issueRefreshToken: () => true,
    features: { devInteractions: { enabled: true } },
    cookies: { keys: [randomUUID()] },
    pkce: { required: () => true },
    findAccount: (ctx, id) => ({
      accountId: id,
      claims: () => ({ sub: id, email: id, email_verified: true }),
    }),
  });
  provider.proxy = false;
  console.log(`LISTENING ${port}`);
});

const stop = () => server.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
