-- wrk script: GET of the URL given to wrk, each request with the next session cookie of
-- the file named by COOKIES (one signed cookie value per line).
local cookies = {}
for line in io.lines(os.getenv("COOKIES")) do
  cookies[#cookies + 1] = line
end
local i = 0

request = function()
  i = i % #cookies + 1
  return wrk.format("GET", nil, { ["Cookie"] = "sid=" .. cookies[i] })
end
