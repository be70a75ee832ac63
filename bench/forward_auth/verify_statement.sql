-- The one statement behind GET /auth/verify (session, account and roles),
-- for a random seeded session: the database's own cost of one check.
\set i random(1, :n)
SELECT u.id, u.username, u.email, u.status,
  ARRAY(SELECT r.name FROM user_roles ur JOIN roles r ON r.id = ur.role_id
        WHERE ur.user_id = u.id ORDER BY r.name)
FROM sessions s LEFT JOIN users u ON u.id = s.user_id
WHERE s.id = (md5('s' || :i) || md5('t' || :i))::char(64) AND s.revoked = false AND s.expires_at > now();
