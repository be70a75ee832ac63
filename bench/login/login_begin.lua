-- wrk script: POST /auth/webauthn/login/begin for the seeded accounts in turn,
-- with the Origin that the gateway's cross-origin check accepts.
local accounts = tonumber(os.getenv("ACCOUNTS") or "1000")
local i = 0

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Origin"] = os.getenv("ORIGIN") or "http://localhost:8080"

request = function()
  i = (i + 1) % accounts
  return wrk.format(nil, nil, nil, string.format('{"email":"bench-%d@login.bench"}', i))
end
