// The Lua scripts behind Allow, Check, Record and Spend.
#pragma once

namespace ratelimit::scripts {

// The common head of Allow and Check. KEYS[1] key; ARGV now-ms, window-ms,
// limit. Drops the entries older than the window and, when the window is full,
// returns the seconds until its oldest entry leaves it.
inline constexpr const char* kRefuseWhenFull = R"lua(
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
)lua";

// Allow: kRefuseWhenFull, then records ARGV[4] as the member.
inline constexpr const char* kAllowTail = R"lua(redis.call('ZADD', KEYS[1], now, ARGV[4])
redis.call('PEXPIRE', KEYS[1], window)
return 'OK'
)lua";

// Check: kRefuseWhenFull and nothing recorded.
inline constexpr const char* kCheckTail = R"lua(return 'OK'
)lua";

// KEYS[1] key; ARGV now-ms, window-ms, member.
inline constexpr const char* kRecord = R"lua(
local now = tonumber(ARGV[1])
local window = tonumber(ARGV[2])
redis.call('ZADD', KEYS[1], now, ARGV[3])
redis.call('PEXPIRE', KEYS[1], window)
return 'OK'
)lua";

// A failure budget with a lock-out that doubles on each repeat. KEYS[1] the
// window of attempts, KEYS[2] the lock-out (fields "until" in ms and
// "strikes"); ARGV now-ms, window-ms, limit, member, max-lock-ms, memory-ms.
// While locked, or once the window is full (which starts the next, longer
// lock-out and clears the window), the reply is the seconds left; otherwise
// the attempt is added and the reply is "OK". Strikes are forgotten memory-ms
// after the last lock-out ends.
inline constexpr const char* kBudget = R"lua(
local now = tonumber(ARGV[1])
local window = tonumber(ARGV[2])
local limit = tonumber(ARGV[3])
local max_lock = tonumber(ARGV[5])
local memory = tonumber(ARGV[6])
local locked_until = tonumber(redis.call('HGET', KEYS[2], 'until') or '0')
if locked_until > now then
  return string.format('%d', math.max(1, math.ceil((locked_until - now) / 1000)))
end
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window)
if redis.call('ZCARD', KEYS[1]) >= limit then
  local strikes = redis.call('HINCRBY', KEYS[2], 'strikes', 1)
  local lock = window
  for i = 2, strikes do
    lock = lock * 2
    if lock >= max_lock then break end
  end
  if lock > max_lock then lock = max_lock end
  redis.call('HSET', KEYS[2], 'until', string.format('%d', now + lock))
  redis.call('PEXPIRE', KEYS[2], lock + memory)
  redis.call('DEL', KEYS[1])
  return string.format('%d', math.max(1, math.ceil(lock / 1000)))
end
redis.call('ZADD', KEYS[1], now, ARGV[4])
redis.call('PEXPIRE', KEYS[1], window)
return 'OK'
)lua";

}  // namespace ratelimit::scripts
