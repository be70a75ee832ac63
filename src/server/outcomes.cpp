/*
 * Derives authentication counters from a request's path and reply status, so the endpoints need
 * not report their sign-in and registration results. CountOutcome finds the endpoint in a table
 * that names the counter and the method label. Activations, sign-outs and revoked sessions cannot
 * be read that way here and have functions of their own to call.
 */
#include "server/outcomes.hpp"

#include <string_view>

#include "metrics/metrics.hpp"

namespace server {
namespace {

using Kind = metrics::Family::Kind;

// Label values are addressed by position elsewhere in the code, so reordering these lists would
// shift the counts to other labels.
const metrics::Label kMethod{"method", {"passkey", "code"}};
const metrics::Label kResult{"result", {"ok", "refused", "rate_limited", "error"}};

metrics::Family signins(Kind::kCounter, "tarnhold_signins_total",
                        "Sign-in attempts by method and result.", {kMethod, kResult});
metrics::Family registrations(Kind::kCounter, "tarnhold_registrations_total",
                              "Authenticator enrolments by method and result.", {kMethod, kResult});
metrics::Family activations(Kind::kCounter, "tarnhold_activations_total",
                            "Accounts that became active.");
metrics::Family signouts(Kind::kCounter, "tarnhold_signouts_total",
                         "Sign-outs by scope: this session, or every session of the account.",
                         {{"scope", {"session", "all"}}});
metrics::Family revoked(Kind::kCounter, "tarnhold_sessions_revoked_total",
                        "Live sessions ended before their expiry, by what ended them.",
                        {{"cause", {"signout", "signout_all", "account_page"}}});

struct Endpoint {
  std::string_view path;
  metrics::Family* family;
  std::size_t method;
};

// The last column indexes kMethod: 0 is "passkey", 1 is "code".
const Endpoint kEndpoints[] = {
    {"/auth/webauthn/login/finish", &signins, 0},
    {"/auth/totp/login", &signins, 1},
    {"/auth/webauthn/register/finish", &registrations, 0},
    {"/auth/totp/setup/finish", &registrations, 1},
};

// Gives an index into kResult. 429 is picked out before the fallback, which takes whatever is
// left: 401 gives 1, "refused", and 503 gives 3, "error".
std::size_t Result(int status) {
  if (status >= 200 && status < 300) return 0;
  if (status == 429) return 2;
  if (status >= 500) return 3;
  return 1;
}

}  // namespace

void CountOutcome(const http::Request& req, int status) {
  if (req.method != "POST") return;
  for (const Endpoint& e : kEndpoints) {
    if (req.path == e.path) {
      e.family->Add({e.method, Result(status)});
      return;
    }
  }
}

void CountActivation() { activations.Inc(); }

void CountSignout(SignoutScope scope, std::int64_t sessions_revoked) {
  const bool all = scope == SignoutScope::kAll;
  signouts.Add({all ? 1u : 0u});
  // The same index fits both families: 1 is "all" there and "signout_all" here. The sign-out
  // counts even when no live session ended.
  if (sessions_revoked > 0) revoked.Add({all ? 1u : 0u}, sessions_revoked);
}

// Index 2 is "account_page"; one call stands for one session.
void CountSessionRevokedFromAccountPage() { revoked.Add({2}); }

}  // namespace server
