// What an enrolment finish needs: the app-setup finish only with what its
// begin needed and only for a young secret, a kept secret shown again only to
// the browser that began it, and a recovery link used up by every finish of a
// begin that it authorised.
#include "harness.hpp"
#include "recovery/store.hpp"

namespace {

using authtest::AuthTest;
using authtest::json::object;
using postgres::Param;
using namespace std::chrono_literals;

class EnrolmentRoadsTest : public AuthTest {
 protected:
  std::string NewLink(std::int64_t user_id, bool replace = false) {
    recovery::Store store(pool_);
    auto t = loop_.Await(store.Create(user_id, 1h, replace, "test link"));
    EXPECT_TRUE(t.has_value()) << t.error().text();
    return t.value_or("");
  }
  std::string StoredSecret(std::int64_t id) {
    auto rows = Query("SELECT secret FROM totp_secrets WHERE user_id = $1", {Param::Int(id)});
    return rows && rows->size() == 1 ? (*rows)[0].Text(0).value() : "";
  }
  void AgeSecret(std::int64_t id, std::string_view interval) {
    ASSERT_TRUE(
        Query("UPDATE totp_secrets SET created_at = now() - $2::interval WHERE user_id = $1",
              {Param::Int(id), Param::Text(std::string(interval))}));
  }
  void SetThreshold(std::int64_t n) {
    cfg_.min_credentials_for_active = n;
    Rebuild();
  }
};

// Someone else holding the invitation link begins an app enrolment before
// its owner uses the link, and keeps the secret for later.
TEST_F(EnrolmentRoadsTest, AppSetupFinishNeedsWhatItsBeginNeeded) {
  struct Case {
    std::string name;
    std::int64_t threshold;
    // Given the address, the invitation and the stranger's secret, what the
    // owner does in between and then the finish that is tried.
    std::function<http::Response(const std::string& email, const std::string& token,
                                 const std::string& secret, std::int64_t id)>
        attack;
    int status;
    std::string text;  // "" for a 200
    std::string audit;
    std::string account_status;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"owner's passkey activated the account, then the stranger's code",
       1,
       [&](const std::string& email, const std::string& token, const std::string& secret,
           std::int64_t) {
         authtest::Passkey owner;
         EXPECT_EQ(Register(email, owner.cred, token, token).status, 200);
         return TotpFinish(email, Code(secret), token);
       },
       409,
       "account already exists; use /login",
       "register_finish false account already active",
       "active",
       {}},
      {"owner's passkey used the invitation (threshold 2), then the stranger's code",
       2,
       [&](const std::string& email, const std::string& token, const std::string& secret,
           std::int64_t) {
         authtest::Passkey owner;
         EXPECT_EQ(Register(email, owner.cred, token, token).status, 200);
         return TotpFinish(email, Code(secret), token);
       },
       400,
       "invalid or expired invite",
       "register_finish false invalid invite",
       "pending",
       {}},
      {"a finish naming no invitation",
       2,
       [&](const std::string& email, const std::string&, const std::string& secret, std::int64_t) {
         return TotpFinish(email, Code(secret));
       },
       403,
       "registration requires an invite",
       "register_finish false no invite token",
       "pending",
       {}},
      {"a secret older than the keep window",
       1,
       [&](const std::string& email, const std::string& token, const std::string& secret,
           std::int64_t id) {
         AgeSecret(id, "11 minutes");
         return TotpFinish(email, Code(secret), token);
       },
       400,
       "no TOTP secret found; start setup first",
       "",
       "pending",
       {}},
      // The roads that stay open: the unused invitation, and the grant of
      // the browser that finished the first step.
      {"the unused invitation",
       1,
       [&](const std::string& email, const std::string& token, const std::string& secret,
           std::int64_t) { return TotpFinish(email, Code(secret), token); },
       200,
       "",
       "register_finish true totp verified; enrolled=1 status=active",
       "active",
       {0, 1, 0}},
      {"the enrolment grant after the owner's passkey",
       2,
       [&](const std::string& email, const std::string& token, const std::string&, std::int64_t) {
         authtest::Passkey owner;
         http::Response first = Register(email, owner.cred, token, token);
         const std::string grant = Str(Body(first)["enrolment_grant"]);
         http::Response begin = TotpBegin(email, token, grant);
         EXPECT_EQ(begin.status, 200) << begin.body;
         return TotpFinish(email, Code(Str(Body(begin)["secret"])), token, grant);
       },
       200,
       "",
       "register_finish true totp verified; enrolled=2 status=active",
       "active",
       {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetThreshold(c.threshold);
    ip_ = RandomIP();
    const std::string email = NewEmail("seam");
    const std::string token = NewInvite(email, NewUsername());
    http::Response begin = TotpBegin(email, token);
    ASSERT_EQ(begin.status, 200) << begin.body;
    const std::int64_t id = Body(begin)["user_id"].as_int64();
    http::Response res = c.attack(email, token, Str(Body(begin)["secret"]), id);
    if (c.text.empty()) {
      EXPECT_EQ(res.status, 200) << res.body;
    } else {
      ExpectRefusal(res, c.status, c.text);
    }
    EXPECT_EQ(Status(id), c.account_status);
    EXPECT_EQ(RowsOf(id), c.rows);
    auto texts = AuditTexts();
    if (c.audit.empty()) {
      for (const auto& t : texts) EXPECT_FALSE(t.starts_with("register_finish")) << t;
    } else {
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(), c.audit);
    }
  }
}

// A second holder of the link begins while the owner is scanning the QR code.
TEST_F(EnrolmentRoadsTest, AKeptSecretIsShownOnlyToTheBrowserThatBeganIt) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& owners_token)> setup_token;
    std::string age;  // of the owner's secret at the second begin
    bool same_secret;
  };
  const std::vector<Case> cases = {
      {"another browser, no setup token", [](const std::string&) { return std::string(); }, "",
       false},
      {"another browser, a made-up setup token", [](const std::string&) { return Hex(32); }, "",
       false},
      {"the owner's browser reloading", [](const std::string& t) { return t; }, "", true},
      {"the owner's browser after the keep window", [](const std::string& t) { return t; },
       "11 minutes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ip_ = RandomIP();
    const std::string email = NewEmail("keep");
    const std::string token = NewInvite(email, NewUsername());
    http::Response first = TotpBegin(email, token);
    ASSERT_EQ(first.status, 200) << first.body;
    object owner = Body(first);
    const std::int64_t id = owner["user_id"].as_int64();
    const std::string owners_secret = Str(owner["secret"]);
    const std::string owners_token = Str(owner["setup_token"]);
    if (!c.age.empty()) AgeSecret(id, c.age);

    http::Response second = TotpBegin(email, token, "", c.setup_token(owners_token));
    ASSERT_EQ(second.status, 200) << second.body;
    object b = Body(second);
    EXPECT_EQ(Str(b["secret"]) == owners_secret, c.same_secret);
    EXPECT_EQ(Str(b["setup_token"]) == owners_token, c.same_secret);
    EXPECT_EQ(StoredSecret(id), Str(b["secret"]));
    EXPECT_EQ(RowsOf(id), Rows{});
    EXPECT_EQ(Status(id), "pending");
    EXPECT_EQ(owners_token.size(), 64u);
  }
}

// A recovery link that authorised a begin is used up by its finish, whether
// or not the finish names it.
TEST_F(EnrolmentRoadsTest, ARecoveryLinkIsUsedUpByTheFinishOfItsBegin) {
  struct Case {
    std::string name;
    // Begins with the link, then finishes naming nothing.
    std::function<http::Response(const Account& a, const std::string& link)> attack;
    int status;
    std::string text;  // "" for a 200
    Rows rows;
    std::int64_t passkeys;
  };
  const std::vector<Case> cases = {
      {"passkey road",
       [&](const Account& a, const std::string& link) {
         http::Response begin = RegisterBegin(a.email, link);
         EXPECT_EQ(begin.status, 200) << begin.body;
         object b = Body(begin);
         authtest::Passkey extra;
         return RegisterFinish(Str(b["txn_id"]), Attest(extra.cred, b));
       },
       200,
       "",
       {0, 0, 1},
       2},
      {"app road",
       [&](const Account& a, const std::string& link) {
         http::Response begin = TotpBegin(a.email, link);
         EXPECT_EQ(begin.status, 200) << begin.body;
         return TotpFinish(a.email, Code(Str(Body(begin)["secret"])));
       },
       400,
       "invalid or expired invite",
       {0, 0, 0},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ip_ = RandomIP();
    Account a = NewActiveAccount();
    const std::string link = NewLink(a.id);
    http::Response res = c.attack(a, link);
    if (c.text.empty()) {
      EXPECT_EQ(res.status, 200) << res.body;
    } else {
      ExpectRefusal(res, c.status, c.text);
    }
    EXPECT_EQ(RowsOf(a.id), c.rows);
    EXPECT_EQ(Passkeys(a.id), c.passkeys);
    // Once used, the link opens nothing more; unused, it still finishes
    // what it began.
    if (c.rows.used_links == 1) {
      EXPECT_EQ(RegisterBegin(a.email, link).status, 409);
      EXPECT_EQ(TotpBegin(a.email, link).status, 409);
      auto texts = AuditTexts();
      EXPECT_NE(std::find(texts.begin(), texts.end(), "recovery_used true recovery link used"),
                texts.end());
    } else {
      EXPECT_EQ(AuditTexts().back(), "register_finish false recovery link not usable");
      http::Response begin = TotpBegin(a.email, link);
      ASSERT_EQ(begin.status, 200) << begin.body;
      EXPECT_EQ(TotpFinish(a.email, Code(Str(Body(begin)["secret"])), link).status, 200);
      EXPECT_EQ(RowsOf(a.id), (Rows{0, 1, 1}));
    }
  }
}

}  // namespace
