/*
 * Decides through Redis whether a request or attempt may go ahead, and answers refused requests
 * with a 429. A deciding call derives a metric rule from its key, sends the clock, window and
 * limit as text to one Lua script, and reads the reply as a wait in seconds, zero meaning allowed.
 * The counts live in Redis, not in the Limiter. A fresh UUID names each recorded attempt, and
 * handing it to Release with the same key takes that attempt back. The middleware runs Allow ahead
 * of the wrapped handler and calls the handler anyway when no decision could be made.
 */
#include "ratelimit/ratelimit.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "http/reply.hpp"
#include "logging/logging.hpp"
#include "metrics/metrics.hpp"
#include "ratelimit/scripts.hpp"
#include "redis/client.hpp"
#include "util/crypto.hpp"
#include "util/netaddr.hpp"

namespace ratelimit {
namespace {

// Head and tail must form one script in this order: the tail uses the Lua locals now and window
// that the head defines, and is reached only when the head found room. The static is built once,
// on first use.
const redis::Script& AllowScript() {
  static const redis::Script s(std::string(scripts::kRefuseWhenFull) + scripts::kAllowTail);
  return s;
}
// The head still drops expired entries here, but the tail adds none.
const redis::Script& CheckScript() {
  static const redis::Script s(std::string(scripts::kRefuseWhenFull) + scripts::kCheckTail);
  return s;
}
const redis::Script& BudgetScript() {
  static const redis::Script s(scripts::kTieredBudget);
  return s;
}
const redis::Script& RecordScript() {
  static const redis::Script s(scripts::kRecord);
  return s;
}

// Unix time in milliseconds as decimal text. The scripts subtract windows in milliseconds from it
// and store it as the entry's score, so the units must agree.
std::string Millis(util::Time t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Go-style quoting of the reply text for the parse error.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Taking each byte as unsigned keeps bytes from 0x80 up out of the control-character test and
  // makes the shifted value a valid index into kHex. A newline comes out as \x0a.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// The kind of a reply that is not text, as the error names it.
std::string_view KindName(const redis::Reply& r) {
  switch (r.kind) {
    case redis::Reply::Kind::Nil:
      return "nil";
    case redis::Reply::Kind::Integer:
      return "integer";
    case redis::Reply::Kind::Array:
      return "array";
    default:
      return "text";
  }
}

// Limiter metrics by rule: the key's prefix before ":ip:" (or ":user:") when
// it is one of the known ones, so that no address, e-mail or account ever
// becomes a label.
const metrics::Label kRule{"rule",
                           {"register:begin", "login:begin", "login:finish", "code:fail", "other"}};
metrics::Family refusals(metrics::Family::Kind::kCounter, "tarnhold_ratelimit_refusals_total",
                         "Requests refused by a rate limit, by rule.", {kRule});
metrics::Family fail_open(metrics::Family::Kind::kCounter, "tarnhold_ratelimit_fail_open_total",
                          "Limiter calls that could not decide (the request is let through).",
                          {kRule});

std::size_t RuleOf(std::string_view key) {
  std::string_view prefix = key.substr(0, std::min(key.find(":ip:"), key.find(":user:")));
  // Stops short of the last value, "other", which is the fallback returned below and so must stay
  // last in kRule.
  for (std::size_t i = 0; i + 1 < kRule.values.size(); ++i) {
    if (prefix == kRule.values[i]) return i;
  }
  return kRule.values.size() - 1;
}

// Passes r through unchanged and counts it on the way: an error as a fail-open, a positive wait as
// a refusal, zero not at all. Apply it once per call, or the call is counted twice.
util::Result<RetryAfter> Counted(std::size_t rule, util::Result<RetryAfter> r) {
  if (!r) {
    fail_open.Add({rule});
  } else if (r->count() > 0) {
    refusals.Add({rule});
  }
  return r;
}

}  // namespace

// Takes an optional sign and decimal digits, nothing else: "42" gives 42 seconds, while "4.2" and
// " 42" fail.
util::Result<RetryAfter> ParseRetryAfter(const redis::Reply& reply) {
  if (reply.kind != redis::Reply::Kind::String && reply.kind != redis::Reply::Kind::Status) {
    return util::Fail("unexpected return type " + std::string(KindName(reply)));
  }
  const std::string& s = reply.str;
  if (s == "OK") return RetryAfter(0);
  auto fail = [&](std::string_view why) {
    return util::Fail("parse retry-after " + Quote(s) + ": " + std::string(why));
  };
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  // Tested after the sign is removed, so it catches a lone "+" or "-" as well as empty text.
  if (d.empty()) return fail("not a whole number");
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : d) {
    if (c < '0' || c > '9') return fail("not a whole number");
    // Above 1844674407370955160 the next step could wrap, and a wrapped v might look in range, so
    // the flag stays set. The loop goes on so that a later non-digit is still reported as "not a
    // whole number".
    if (v > (UINT64_MAX - 9) / 10) overflow = true;
    v = v * 10 + std::uint64_t(c - '0');
  }
  // The negative side reaches one further: 9223372036854775808 is accepted only after a minus
  // sign.
  const std::uint64_t bound = neg ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  if (overflow || v > bound) return fail("out of range");
  // The negation is done in unsigned arithmetic because the magnitude of INT64_MIN does not fit in
  // a signed 64-bit integer.
  std::int64_t n = neg ? std::int64_t(0 - v) : std::int64_t(v);
  return RetryAfter(n);
}

Limiter::Limiter(std::shared_ptr<redis::Client> rdb) : rdb_(std::move(rdb)) {}

boost::asio::awaitable<util::Result<RetryAfter>> Limiter::Allow(
    std::string key, std::int64_t limit, std::chrono::milliseconds window) const {
  // Worked out first because key is moved into the argument list below.
  const std::size_t rule = RuleOf(key);
  // A sorted set holds each member once, so every attempt needs its own; two requests sharing a
  // member would count as one.
  auto member = util::NewUUIDv4();
  if (!member) co_return Counted(rule, util::Fail(member.error().Wrap("eval allow")));
  // Argument vectors are built before the co_await: g++ 12 miscompiles
  // braced lists inside a co_await expression.
  std::vector<std::string> keys{std::move(key)};
  // The script reads these by position: now, window, limit, member.
  std::vector<std::string> args{Millis(now()), std::to_string(window.count()),
                                std::to_string(limit), std::move(*member)};
  auto r = co_await rdb_->Eval(AllowScript(), std::move(keys), std::move(args));
  if (!r) co_return Counted(rule, util::Fail(r.error().Wrap("eval allow")));
  co_return Counted(rule, ParseRetryAfter(*r));
}

// Runs the same script as Allow, under the same error label, but hands the member back. Counted
// works on a RetryAfter result, so its error is taken out and wrapped again for this return type.
boost::asio::awaitable<util::Result<Reservation>> Limiter::Reserve(
    std::string key, std::int64_t limit, std::chrono::milliseconds window) const {
  const std::size_t rule = RuleOf(key);
  auto member = util::NewUUIDv4();
  if (!member)
    co_return util::Fail(Counted(rule, util::Fail(member.error().Wrap("eval allow"))).error());
  // Copies the member before it is moved into args. A refused call returns it too although nothing
  // was recorded, so callers must look at retry_after first.
  Reservation out{RetryAfter(0), *member};
  std::vector<std::string> keys{std::move(key)};
  std::vector<std::string> args{Millis(now()), std::to_string(window.count()),
                                std::to_string(limit), std::move(*member)};
  auto r = co_await rdb_->Eval(AllowScript(), std::move(keys), std::move(args));
  if (!r) co_return util::Fail(Counted(rule, util::Fail(r.error().Wrap("eval allow"))).error());
  auto retry = Counted(rule, ParseRetryAfter(*r));
  if (!retry) co_return util::Fail(std::move(retry.error()));
  out.retry_after = *retry;
  co_return out;
}

boost::asio::awaitable<util::Result<Reservation>> Limiter::Spend(std::string key,
                                                                 const Budget& budget) const {
  // A single-tier call of SpendTiers, which also does the counting, so the result is not passed to
  // Counted here. budget is held by reference and must live until the awaited call has finished.
  std::vector<Tier> tiers{Tier{std::move(key), budget.limit}};
  auto spent = co_await SpendTiers(std::move(tiers), budget);
  if (!spent) co_return util::Fail(std::move(spent.error()));
  co_return Reservation{spent->retry_after, std::move(spent->member)};
}

boost::asio::awaitable<util::Result<Spent>> Limiter::SpendTiers(std::vector<Tier> tiers,
                                                                const Budget& budget) const {
  // The first tier's key names the metric rule for the whole call, and is read before the loop
  // below moves the keys away.
  const std::size_t rule = tiers.empty() ? RuleOf("") : RuleOf(tiers.front().key);
  auto fail = [&](util::Error e) { return util::Fail(Counted(rule, util::Fail(e)).error()); };
  // With no keys, none of the script's loops would run and it would answer OK without having
  // counted anything.
  if (tiers.empty()) co_return fail(util::Error("eval budget: no tier"));
  auto member = util::NewUUIDv4();
  if (!member) co_return fail(member.error().Wrap("eval budget"));
  Spent out{RetryAfter(0), *member};
  std::vector<std::string> keys;
  // The script finds the limit of tier t at ARGV[5 + t], so exactly these five values must come
  // before the limits.
  std::vector<std::string> args{Millis(now()), std::to_string(budget.window.count()),
                                std::move(*member), std::to_string(budget.max_lock.count()),
                                std::to_string(budget.memory.count())};
  for (Tier& t : tiers) {
    // Copied here and moved on the next line; the other way round would push an empty key. Tiers a
    // and b give the keys a, a:lock, b, b:lock.
    keys.push_back(t.key);
    keys.push_back(std::move(t.key) + ":lock");
    args.push_back(std::to_string(t.limit));
  }
  auto r = co_await rdb_->Eval(BudgetScript(), std::move(keys), std::move(args));
  if (!r) co_return fail(r.error().Wrap("eval budget"));
  if (r->kind != redis::Reply::Kind::String && r->kind != redis::Reply::Kind::Status) {
    co_return fail(util::Error("eval budget: unexpected return type " + std::string(KindName(*r))));
  }
  if (r->str == "OK") co_return out;
  // "<seconds>:<tier>:new|held"
  const std::string& text = r->str;
  const std::size_t a = text.find(':'), b = text.rfind(':');
  std::int64_t seconds = 0, tier = 0;
  // Succeeds only if the digits fill the whole span, so "12x" and an empty field are both
  // rejected.
  auto number = [&](std::size_t from, std::size_t to, std::int64_t* v) {
    auto [end, ec] = std::from_chars(text.data() + from, text.data() + to, *v);
    return ec == std::errc() && end == text.data() + to;
  };
  // "120:2:new" has its colons at 3 and 5, giving 120 seconds and tier 2. b > a rejects text with
  // a single colon, and the bounds on tier keep the index handed to the caller inside tiers.
  const bool parsed = a != std::string::npos && b > a && number(0, a, &seconds) &&
                      number(a + 1, b, &tier) && seconds > 0 && tier >= 1 &&
                      std::size_t(tier) <= tiers.size();
  if (!parsed) co_return fail(util::Error("eval budget: unexpected reply " + Quote(text)));
  // Counted directly, because in this method only errors go through Counted.
  refusals.Add({rule});
  out.retry_after = RetryAfter(seconds);
  // A refused attempt was added to no tier, so there is no entry to release.
  out.member.clear();
  // The script numbers tiers from 1 and the caller's vector starts at 0, so tier 2 becomes index
  // 1.
  out.tier = std::size_t(tier - 1);
  out.lock_started = text.substr(b + 1) == "new";
  co_return out;
}

boost::asio::awaitable<util::Result<void>> Limiter::Release(std::string key,
                                                            std::string member) const {
  // The number of entries removed is not looked at: releasing a member that has already expired,
  // or was cleared when a lock-out started, also succeeds.
  std::vector<std::string> args{"ZREM", std::move(key), std::move(member)};
  auto r = co_await rdb_->Do(std::move(args));
  if (!r) co_return util::Fail(r.error().Wrap("release"));
  co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<RetryAfter>> Limiter::Check(
    std::string key, std::int64_t limit, std::chrono::milliseconds window) const {
  const std::size_t rule = RuleOf(key);
  std::vector<std::string> keys{std::move(key)};
  // No member is sent, since the check script adds no entry.
  std::vector<std::string> args{Millis(now()), std::to_string(window.count()),
                                std::to_string(limit)};
  auto r = co_await rdb_->Eval(CheckScript(), std::move(keys), std::move(args));
  if (!r) co_return Counted(rule, util::Fail(r.error().Wrap("eval check")));
  co_return Counted(rule, ParseRetryAfter(*r));
}

boost::asio::awaitable<util::Result<void>> Limiter::Record(std::string key,
                                                           std::chrono::milliseconds window) const {
  auto member = util::NewUUIDv4();
  if (!member) co_return util::Fail(member.error().Wrap("eval record"));
  std::vector<std::string> keys{std::move(key)};
  // The member is third here, not fourth as for Allow, because this script takes no limit. The
  // result skips Counted, as nothing is being decided.
  std::vector<std::string> args{Millis(now()), std::to_string(window.count()), std::move(*member)};
  auto r = co_await rdb_->Eval(RecordScript(), std::move(keys), std::move(args));
  if (!r) co_return util::Fail(r.error().Wrap("eval record"));
  co_return util::Result<void>{};
}

std::string ClientNetwork(std::string_view ip) {
  auto addr = util::IPAddr::Parse(ip);
  // Text that is not an address is returned unchanged, so it still serves as a key of its own.
  if (!addr) return std::string(ip);
  const std::size_t keep = addr->v4 ? 3 : 8;  // bytes of the /24 or the /64
  for (std::size_t i = keep; i < addr->bytes.size(); ++i) addr->bytes[i] = 0;
  return addr->String() + (addr->v4 ? "/24" : "/64");
}

void RespondLimited(http::Response& res, RetryAfter retry_after) {
  res.headers.Set("Retry-After", std::to_string(retry_after.count()));
  http::WriteError(res, 429, "rate limited");
}

http::Middleware Limiter::Middleware(KeyFunc key_fn, std::int64_t limit,
                                     std::chrono::milliseconds window,
                                     std::shared_ptr<logging::Logger> log) const {
  // The handlers own a copy of the limiter, so the original may go away. The copy shares the Redis
  // client but keeps the clock set at this moment; changing now on the original later has no
  // effect on it.
  auto self = std::make_shared<const Limiter>(*this);
  return [self, key_fn = std::move(key_fn), limit, window, log](http::Handler next) {
    // key_fn is copied for each wrapped handler, so one middleware can wrap several. The captures
    // live in this lambda object and not in the coroutine frame, so the handler must outlive the
    // awaitable it returns.
    return [self, key_fn, limit, window, log, next = std::move(next)](
               http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
      std::string key = key_fn(req);
      if (key.empty()) {
        co_await next(req, res);
        co_return;
      }
      // key is passed by copy because the warning below still logs it.
      auto retry = co_await self->Allow(key, limit, window);
      if (!retry) {
        log->Warn("ratelimit: failed (failing open)", {{"error", retry.error()}, {"key", key}});
        co_await next(req, res);
        co_return;
      }
      // A refused request ends here, and the wrapped handler does not run.
      if (retry->count() > 0) {
        RespondLimited(res, *retry);
        co_return;
      }
      co_await next(req, res);
    };
  };
}

}  // namespace ratelimit
