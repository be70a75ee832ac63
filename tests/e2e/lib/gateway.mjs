// The gateway started by tests/e2e/run, and the database behind it.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';

// The origin the browser uses (an allowed origin of the gateway).
export const origin = process.env.E2E_ORIGIN;
// The same gateway on its loopback address, for requests made from node.
export const direct = process.env.E2E_DIRECT;
export const artifacts = process.env.E2E_ARTIFACTS;

if (!origin || !direct) {
  throw new Error('E2E_ORIGIN and E2E_DIRECT are not set: run the browser tests with tests/e2e/run');
}

function psql(sql, vars) {
  const dsn = process.env.TARNHOLD_TEST_POSTGRES_DSN;
  if (!dsn) throw new Error('TARNHOLD_TEST_POSTGRES_DSN is not set');
  const args = [dsn, '-qtAX', '-v', 'ON_ERROR_STOP=1'];
  for (const [k, v] of Object.entries(vars)) args.push('-v', `${k}=${v}`);
  // Read from standard input, where psql fills in the :'name' variables.
  return execFileSync('psql', args, { input: sql, encoding: 'utf8' }).trim();
}

// A new account written straight into the database; returns it with its id.
export function createUser(prefix = 'e2e', status = 'active') {
  const tag = randomBytes(5).toString('hex');
  const username = `${prefix}_${tag}`;
  const email = `${prefix}-${tag}@example.test`;
  const id = psql(
    `INSERT INTO users (email, username, username_ci, webauthn_handle, status)
     VALUES (:'email', :'username', lower(:'username'), decode(:'handle', 'hex'), :'status')
     RETURNING id`,
    { email, username, handle: randomBytes(32).toString('hex'), status });
  return { id: Number(id.split('\n')[0]), username, email };
}

// Signs in through the development endpoint; returns the sid cookie's value.
export async function debugSession(userId) {
  const res = await fetch(`${direct}/debug/session`, {
    method: 'POST',
    headers: { Origin: origin, 'Content-Type': 'application/json' },
    body: JSON.stringify({ user_id: userId }),
  });
  if (res.status !== 201) {
    throw new Error(`POST /debug/session: ${res.status} ${await res.text()}`);
  }
  const cookie = res.headers.get('set-cookie') || '';
  const m = /^sid=([^;]+);/.exec(cookie);
  if (!m) throw new Error(`POST /debug/session set no sid cookie: ${cookie}`);
  return m[1];
}
