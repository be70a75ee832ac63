// The Lua scripts behind Allow, Check, Record, Spend and SpendTiers.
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

// Failure budgets in tiers (an account's attempts from one network, and all
// of its attempts), each with a lock-out that doubles on each repeat.
// KEYS come in pairs per tier: the window of attempts, then the lock-out
// (fields "until" in ms and "strikes"). ARGV now-ms, window-ms, member,
// max-lock-ms, memory-ms, then one limit per tier. While any tier is locked
// the reply is "<seconds left>:<tier>:held" for the longest lock-out; once a
// tier's window is full, that tier's next, longer lock-out starts (its window
// is cleared) and the reply is "<seconds>:<tier>:new"; otherwise the attempt
// is added to every tier's window and the reply is "OK". Tiers are numbered
// from 1; strikes are forgotten memory-ms after a tier's last lock-out ends.
inline constexpr const char* kTieredBudget = R"lua(
local now = tonumber(ARGV[1])
local window = tonumber(ARGV[2])
local member = ARGV[3]
local max_lock = tonumber(ARGV[4])
local memory = tonumber(ARGV[5])
local tiers = #KEYS / 2
local function secs(ms) return math.max(1, math.ceil(ms / 1000)) end
local wait, held = 0, 0
for t = 1, tiers do
  local locked_until = tonumber(redis.call('HGET', KEYS[2 * t], 'until') or '0')
  if locked_until - now > wait then
    wait = locked_until - now
    held = t
  end
end
if held > 0 then
  return string.format('%d:%d:held', secs(wait), held)
end
for t = 1, tiers do
  local win, lk = KEYS[2 * t - 1], KEYS[2 * t]
  redis.call('ZREMRANGEBYSCORE', win, '-inf', now - window)
  if redis.call('ZCARD', win) >= tonumber(ARGV[5 + t]) then
    local strikes = redis.call('HINCRBY', lk, 'strikes', 1)
    local lock = window
    for i = 2, strikes do
      lock = lock * 2
      if lock >= max_lock then break end
    end
    if lock > max_lock then lock = max_lock end
    redis.call('HSET', lk, 'until', string.format('%d', now + lock))
    redis.call('PEXPIRE', lk, lock + memory)
    redis.call('DEL', win)
    return string.format('%d:%d:new', secs(lock), t)
  end
end
for t = 1, tiers do
  redis.call('ZADD', KEYS[2 * t - 1], now, member)
  redis.call('PEXPIRE', KEYS[2 * t - 1], window)
end
return 'OK'
)lua";

}  // namespace ratelimit::scripts
