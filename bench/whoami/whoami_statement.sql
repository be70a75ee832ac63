-- The one statement behind GET /whoami (the session, its account and the
-- account's roles), for a random seeded session.
\set i random(1, :n)
SELECT s.id, s.user_id, s.created_at, s.expires_at, s.ip, s.user_agent, s.revoked,
  u.id, u.username, u.email, u.status,
  ARRAY(SELECT r.name FROM user_roles ur JOIN roles r ON r.id = ur.role_id
        WHERE ur.user_id = u.id ORDER BY r.name)
FROM sessions s LEFT JOIN users u ON u.id = s.user_id
WHERE s.id = (md5('s' || :i) || md5('t' || :i))::char(64) AND s.revoked = false AND s.expires_at > now();
