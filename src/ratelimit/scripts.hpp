// The Lua scripts behind Allow, Check and Record.
#pragma once

namespace ratelimit::scripts {

// KEYS[1] key; ARGV now-ms, window-ms, limit, member.
inline constexpr const char* kAllow = R"lua(
local now = tonumber(ARGV[1])
local window = tonumber(ARGV[2])
local limit = tonumber(ARGV[3])
local member = ARGV[4]
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window)
local count = redis.call('ZCARD', KEYS[1])
if count >= limit then
  local oldest = redis.call('ZRANGE', KEYS[1], 0, 0, 'WITHSCORES')
  if #oldest == 2 then
    local wait = math.ceil((tonumber(oldest[2]) + window - now) / 1000)
    if wait < 1 then wait = 1 end
    return string.format('%d', wait)
  end
  return string.format('%d', math.ceil(window / 1000))
end
redis.call('ZADD', KEYS[1], now, member)
redis.call('PEXPIRE', KEYS[1], window)
return 'OK'
)lua";

// KEYS[1] key; ARGV now-ms, window-ms, limit.
inline constexpr const char* kCheck = R"lua(
local now = tonumber(ARGV[1])
local window = tonumber(ARGV[2])
local limit = tonumber(ARGV[3])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window)
local count = redis.call('ZCARD', KEYS[1])
if count >= limit then
  local oldest = redis.call('ZRANGE', KEYS[1], 0, 0, 'WITHSCORES')
  if #oldest == 2 then
    local wait = math.ceil((tonumber(oldest[2]) + window - now) / 1000)
    if wait < 1 then wait = 1 end
    return string.format('%d', wait)
  end
  return string.format('%d', math.ceil(window / 1000))
end
return 'OK'
)lua";

// KEYS[1] key; ARGV now-ms, window-ms, member.
inline constexpr const char* kRecord = R"lua(
local now = tonumber(ARGV[1])
local window = tonumber(ARGV[2])
redis.call('ZADD', KEYS[1], now, ARGV[3])
redis.call('PEXPIRE', KEYS[1], window)
return 'OK'
)lua";

}  // namespace ratelimit::scripts
