/*
 * Runs the user store against a real database, covering accounts, roles and WebAuthn credentials.
 * Most tests create accounts through the store, act on them and read them back; direct SQL checks
 * stored forms that the store's results do not show, or inserts rows that the store would write
 * differently. Names carry a random tag per test, so runs can share one database without clashing.
 * Expected refusals are told apart from database failures: the former match ErrNotFound or
 * ErrConflict, while the latter carry a prefix naming the step.
 */
#include "user/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/matchers.hpp"
#include "support/postgres.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace {

using ::testing::StartsWith;
using testsupport::FailsWith;
using testsupport::IsOk;

namespace asio = boost::asio;
using postgres::Param;
using user::Credential;

// The result has two digits per byte, so RandomHex(5) gives ten characters.
std::string RandomHex(std::size_t bytes) {
  return util::HexEncode(util::RandomBytes(bytes).value());
}

class UserStoreTest : public testsupport::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // Fatal failures in the base SetUp do not stop this function by themselves; without the
    // return, the store would be built on a pool that may not be there.
    if (HasFatalFailure()) return;
    store_.emplace(user::NewStore(pool_));
    tag_ = RandomHex(5);  // keeps names unique across runs on one database
  }

  // A fresh account; names carry the run's tag and a counter.
  user::User NewUser() {
    // The counter is raised before use, so a test's first account ends in 1 and its second in 2.
    const std::string n = tag_ + std::to_string(++made_);
    auto u = loop_.Await(store_->Create("u" + n + "@example.test", "U" + n));
    EXPECT_THAT(u, IsOk());
    // On failure the test is already marked failed, and a default User lets it run on without
    // reading a missing value.
    return u.value_or(user::User{});
  }

  // Filled in SetUp, because pool_ does not exist yet when the fixture is constructed.
  std::optional<user::Store> store_;
  std::string tag_;
  // Starts from zero in each test, since GoogleTest builds a new fixture object for every one; the
  // fresh tag_ keeps the names apart.
  int made_ = 0;
};

TEST_F(UserStoreTest, CreateNormalisesEmailAndLookupsFindTheAccount) {
  // The address starts with a space and a tab and ends with U+00A0, the no-break space, so
  // trimming that knew only ASCII white space would leave the last character in place.
  auto created =
      loop_.Await(store_->Create(" \tMixed" + tag_ + "@Example.COM\u00a0", "Mixed_" + tag_));
  ASSERT_THAT(created, IsOk());
  const user::User u = *created;
  EXPECT_GT(u.id, 0);
  EXPECT_EQ(u.email, "mixed" + tag_ + "@example.com");
  // The name keeps its case for display, while username_ci holds the lower-case form.
  EXPECT_EQ(u.username, "Mixed_" + tag_);
  EXPECT_EQ(u.username_ci, "mixed_" + tag_);
  EXPECT_EQ(u.status, user::Status::kPending);
  EXPECT_EQ(u.webauthn_handle.size(), 32u);

  EXPECT_EQ(loop_.Await(store_->Get(u.id)).value(), u);
  // The lookup must normalise its argument as Create does, or this spelling would miss the stored
  // address.
  EXPECT_EQ(loop_.Await(store_->GetByEmail("  MIXED" + tag_ + "@example.com ")).value(), u);
  EXPECT_EQ(loop_.Await(store_->GetByHandle(u.webauthn_handle)).value(), u);

  for (auto missing : {loop_.Await(store_->Get(-1)),
                       loop_.Await(store_->GetByEmail("nobody" + tag_ + "@example.test")),
                       loop_.Await(store_->GetByHandle(util::RandomBytes(32).value()))}) {
    ASSERT_THAT(missing, FailsWith(user::ErrNotFound));
    // The text is exact: a missing account carries no step prefix, unlike a database failure.
    EXPECT_EQ(missing.error().text(), "user not found");
  }
}

TEST_F(UserStoreTest, TakenEmailOrUsernameIsAConflict) {
  ASSERT_THAT(loop_.Await(store_->Create("taken" + tag_ + "@example.test", "Taken" + tag_)),
              IsOk());
  struct Case {
    std::string email, username;
  };
  // Each case collides on one column only. "Other" can be used twice because the first attempt is
  // refused and leaves no row holding that name.
  const Case cases[] = {
      {"TAKEN" + tag_ + "@Example.Test", "Other" + tag_},      // e-mail in other case
      {"  taken" + tag_ + "@example.test\n", "Other" + tag_},  // e-mail with white space
      {"fresh" + tag_ + "@example.test", "tAKEN" + tag_},      // username in other case
  };
  for (const Case& c : cases) {
    auto got = loop_.Await(store_->Create(c.email, c.username));
    ASSERT_THAT(got, FailsWith(user::ErrConflict)) << c.email << " " << c.username;
    EXPECT_EQ(got.error().text(), "user conflict");
  }
  // None of the refused inserts left a row behind.
  auto rows = Query("SELECT count(*) FROM users WHERE email = $1",
                    {Param::Text("fresh" + tag_ + "@example.test")});
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ((*rows)[0].Int(0).value(), 0);
}

TEST_F(UserStoreTest, HandlesAreDistinct) {
  const user::User a = NewUser();
  const user::User b = NewUser();
  EXPECT_EQ(b.webauthn_handle.size(), 32u);
  // The handle is a lookup key of its own, as GetByHandle shows, so two accounts must not share
  // one.
  EXPECT_NE(a.webauthn_handle, b.webauthn_handle);
  EXPECT_NE(a.id, b.id);
}

TEST_F(UserStoreTest, StatusAndLastLogin) {
  const user::User u = NewUser();
  ASSERT_THAT(loop_.Await(store_->SetStatus(u.id, user::Status::kActive)), IsOk());
  EXPECT_EQ(loop_.Await(store_->Get(u.id)).value().status, user::Status::kActive);

  ASSERT_THAT(loop_.Await(store_->UpdateLastLogin(u.id)), IsOk());
  // The login time is read with SQL, and only its presence is checked because its exact value
  // depends on the database clock.
  auto rows =
      Query("SELECT last_login_at IS NOT NULL FROM users WHERE id = $1", {Param::Int(u.id)});
  ASSERT_THAT(rows, IsOk());
  EXPECT_TRUE((*rows)[0].Bool(0).value());

  // An account that does not exist is a silent success.
  EXPECT_THAT(loop_.Await(store_->SetStatus(-1, user::Status::kActive)), IsOk());
  EXPECT_THAT(loop_.Await(store_->UpdateLastLogin(-1)), IsOk());
}

TEST_F(UserStoreTest, RolesAreOrderedAndAssignedOnce) {
  const user::User u = NewUser();
  auto none = loop_.Await(store_->Roles(u.id));
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());

  // Two extra role rows around "player" show the order; removed afterwards.
  const std::string first = "aa-" + tag_, last = "zz-" + tag_;
  ASSERT_TRUE(
      Query("INSERT INTO roles (name) VALUES ($1), ($2)", {Param::Text(first), Param::Text(last)}));
  // Assigned out of order and with "player" twice, so the result can match neither the order of
  // assignment nor a list with repeats.
  for (const std::string& role : {last, std::string("player"), first, std::string("player")}) {
    ASSERT_TRUE(loop_.Await(store_->AssignRole(u.id, role))) << role;
  }
  // A name without a roles row assigns nothing and is no error.
  EXPECT_THAT(loop_.Await(store_->AssignRole(u.id, "no-such-role-" + tag_)), IsOk());

  auto roles = loop_.Await(store_->Roles(u.id));
  ASSERT_THAT(roles, IsOk());
  EXPECT_EQ(*roles, (std::vector<std::string>{first, "player", last}));
  auto rows = Query("SELECT count(*) FROM user_roles WHERE user_id = $1", {Param::Int(u.id)});
  ASSERT_THAT(rows, IsOk());
  // Of the five calls, one repeats "player" and one names an unknown role, which leaves three
  // rows. Counting them in the table shows that the repeat was not stored and then merely hidden
  // by Roles.
  EXPECT_EQ((*rows)[0].Int(0).value(), 3);

  EXPECT_TRUE(
      Query("DELETE FROM roles WHERE name IN ($1, $2)", {Param::Text(first), Param::Text(last)}));
}

// Random bytes are enough because these tests only store and compare the key and never verify a
// signature with it. Fields not set here keep their defaults, which lets a test cover the case of
// missing values.
Credential MakeCredential() {
  Credential c;
  c.id = util::RandomBytes(16).value();
  c.public_key = util::RandomBytes(77).value();
  return c;
}

// Searches by ID so that tests do not depend on the order of ListCredentials. The pointer refers
// into creds and is valid only while that vector lives unchanged; nullptr means no match.
const Credential* FindByID(const std::vector<Credential>& creds, const std::string& id) {
  auto it =
      std::find_if(creds.begin(), creds.end(), [&](const Credential& c) { return c.id == id; });
  return it == creds.end() ? nullptr : &*it;
}

TEST_F(UserStoreTest, CredentialsRoundTrip) {
  const user::User u = NewUser();

  Credential full = MakeCredential();
  full.attestation_type = "basic_full";
  full.attestation_format = "packed";
  full.transports = {"usb", "nfc", "hybrid"};
  full.aaguid = util::RandomBytes(16).value();
  // The largest 32-bit unsigned value, 2^32 - 1. It does not fit a signed 32-bit integer, so a
  // narrower column or cast on the way would show up here.
  full.sign_count = 4294967295u;
  full.flags = {
      .user_present = true, .user_verified = true, .backup_eligible = true, .backup_state = false};
  // Parts that are not stored come back empty.
  full.clone_warning = true;
  full.attachment = "platform";
  full.attestation.object = "attestation object";
  full.attestation.public_key_algorithm = -7;

  Credential bare = MakeCredential();  // no transports, no AAGUID, empty attestation texts
  // The two backup flags are the reverse of those in full, so columns swapped on write or read
  // would be noticed.
  bare.flags.backup_state = true;

  Credential zero = MakeCredential();
  zero.attestation_type = "none";
  zero.attestation_format = "none";
  // Built from a count and a character because a plain "\0" literal would convert to an empty
  // string, which here means no AAGUID at all.
  zero.aaguid = std::string(16, '\0');
  zero.sign_count = 1;

  for (const Credential& c : {full, bare, zero}) {
    auto added = loop_.Await(store_->AddCredential(u.id, c));
    ASSERT_THAT(added, IsOk());
  }
  EXPECT_EQ(loop_.Await(store_->CountCredentials(u.id)).value(), 3);

  auto creds = loop_.Await(store_->ListCredentials(u.id));
  ASSERT_THAT(creds, IsOk());
  ASSERT_EQ(creds->size(), 3u);

  const Credential* got = FindByID(*creds, full.id);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->public_key, full.public_key);
  EXPECT_EQ(got->attestation_type, "basic_full");
  EXPECT_EQ(got->attestation_format, "packed");
  EXPECT_EQ(got->transports, full.transports);
  EXPECT_EQ(got->aaguid, full.aaguid);
  EXPECT_EQ(got->sign_count, 4294967295u);
  EXPECT_TRUE(got->flags.backup_eligible);
  EXPECT_FALSE(got->flags.backup_state);
  // Presence and verification were set to true above but come back false: of the four flags, only
  // the two backup ones are kept.
  EXPECT_FALSE(got->flags.user_present);
  EXPECT_FALSE(got->flags.user_verified);
  EXPECT_FALSE(got->clone_warning);
  EXPECT_EQ(got->attachment, "");
  EXPECT_EQ(got->attestation.object, "");
  EXPECT_EQ(got->attestation.public_key_algorithm, 0);

  got = FindByID(*creds, bare.id);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->transports.empty());
  // A missing AAGUID must stay empty and not turn into 16 zero bytes, which is a value in its own
  // right, as the zero credential checks below.
  EXPECT_TRUE(got->aaguid.empty());
  EXPECT_EQ(got->attestation_type, "");
  EXPECT_EQ(got->sign_count, 0u);
  EXPECT_FALSE(got->flags.backup_eligible);
  EXPECT_TRUE(got->flags.backup_state);

  got = FindByID(*creds, zero.id);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->aaguid, std::string(16, '\0'));

  // Stored forms: an empty array rather than NULL, NULL for the missing
  // AAGUID, the all-zero AAGUID as itself.
  auto rows = Query(
      "SELECT id, transports IS NULL, cardinality(transports), aaguid IS NULL, aaguid::text "
      "FROM webauthn_credentials WHERE user_id = $1",
      {Param::Int(u.id)});
  ASSERT_THAT(rows, IsOk());
  // The query has no ORDER BY, so rows are recognised by their ID and not by position.
  for (int i = 0; i < rows->size(); ++i) {
    const postgres::Row row = (*rows)[i];
    const std::string id = row.Bytes(0).value();
    EXPECT_FALSE(row.Bool(1).value());
    if (id == bare.id) {
      // cardinality() gives 0 for an empty array but NULL for a NULL one, so this holds only if an
      // empty array was stored.
      EXPECT_EQ(row.Int(2).value(), 0);
      EXPECT_TRUE(row.Bool(3).value());
    } else if (id == zero.id) {
      EXPECT_EQ(row.OptText(4).value(), "00000000-0000-0000-0000-000000000000");
    }
  }
}

TEST_F(UserStoreTest, CredentialWithNullTransportsReadsAsNone) {
  const user::User u = NewUser();
  const std::string id = util::RandomBytes(16).value();
  // Inserted with SQL because AddCredential stores an empty array when there are no transports, so
  // it cannot produce this NULL.
  ASSERT_TRUE(
      Query("INSERT INTO webauthn_credentials (id, user_id, public_key, attestation_type, "
            "attestation_format, sign_count, transports, aaguid, backup_eligible, backup_state) "
            "VALUES ($1, $2, $3, '', '', 0, NULL, NULL, false, false)",
            {Param::Bytes(id), Param::Int(u.id), Param::Bytes("key")}));
  auto creds = loop_.Await(store_->ListCredentials(u.id));
  ASSERT_THAT(creds, IsOk());
  ASSERT_EQ(creds->size(), 1u);
  EXPECT_TRUE((*creds)[0].transports.empty());
}

TEST_F(UserStoreTest, DuplicateCredentialIDFailsForAnyAccount) {
  const user::User a = NewUser();
  const user::User b = NewUser();
  const Credential c = MakeCredential();
  ASSERT_THAT(loop_.Await(store_->AddCredential(a.id, c)), IsOk());
  // The ID is unique over the whole table and not per account, so the second owner is refused just
  // like the first.
  for (std::int64_t owner : {a.id, b.id}) {
    auto again = loop_.Await(store_->AddCredential(owner, c));
    ASSERT_THAT(again, FailsWith(user::ErrConflict));
  }
  EXPECT_EQ(loop_.Await(store_->CountCredentials(b.id)).value(), 0);
}

TEST_F(UserStoreTest, UpdateCredentialMatchesOwnerAndID) {
  const user::User owner = NewUser();
  const user::User other = NewUser();
  Credential c = MakeCredential();
  c.flags.backup_eligible = true;
  ASSERT_THAT(loop_.Await(store_->AddCredential(owner.id, c)), IsOk());

  c.sign_count = 7;
  c.flags.backup_state = true;
  ASSERT_THAT(loop_.Await(store_->UpdateCredential(owner.id, c)), IsOk());
  auto creds = loop_.Await(store_->ListCredentials(owner.id)).value();
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_EQ(creds[0].sign_count, 7u);
  EXPECT_TRUE(creds[0].flags.backup_state);
  // The use time is not among the fields checked through ListCredentials, so it is read from the
  // table. It must be set by now, and the value is kept to show later that a mismatched update
  // leaves it alone.
  auto used =
      Query("SELECT last_used_at FROM webauthn_credentials WHERE id = $1", {Param::Bytes(c.id)});
  ASSERT_THAT(used, IsOk());
  const auto first_use = (*used)[0].OptTime(0).value();
  ASSERT_THAT(first_use, IsOk());

  // The same credential ID under another account: success, nothing changes.
  c.sign_count = 99;
  // Both new values differ from the stored 7 and true, so an update that matched on the ID alone
  // would be visible.
  c.flags.backup_state = false;
  ASSERT_THAT(loop_.Await(store_->UpdateCredential(other.id, c)), IsOk());
  creds = loop_.Await(store_->ListCredentials(owner.id)).value();
  EXPECT_EQ(creds[0].sign_count, 7u);
  EXPECT_TRUE(creds[0].flags.backup_state);
  used = Query("SELECT last_used_at FROM webauthn_credentials WHERE id = $1", {Param::Bytes(c.id)});
  ASSERT_THAT(used, IsOk());
  // An update that reached the row could also have moved the use time, so equality shows that the
  // row was not touched.
  EXPECT_EQ((*used)[0].OptTime(0).value(), first_use);
}

TEST_F(UserStoreTest, DatabaseFailuresCarryTheStep) {
  // The account has to be made while the pool is still open.
  const user::User u = NewUser();
  // A closed pool fails every statement, so each operation shows its prefix.
  pool_->Close();
  struct Case {
    util::Result<void> got;
    const char* prefix;
  };
  // The operations return different value types. This keeps only success or the error, so that
  // they all fit in one table of Result<void>.
  auto drop = [](auto r) -> util::Result<void> {
    if (r) return {};
    return util::Fail(r.error());
  };
  // Every call runs while the array is being built, so the loop below only inspects finished
  // results.
  const Case cases[] = {
      {drop(loop_.Await(store_->Create("x" + tag_ + "@example.test", "X" + tag_))),
       "insert user: "},
      {drop(loop_.Await(store_->Get(u.id))), "get user: "},
      {drop(loop_.Await(store_->GetByEmail(u.email))), "get user by email: "},
      {drop(loop_.Await(store_->GetByHandle(u.webauthn_handle))), "get user by handle: "},
      {loop_.Await(store_->SetStatus(u.id, user::Status::kActive)), "set status: "},
      {loop_.Await(store_->UpdateLastLogin(u.id)), "update last_login: "},
      {drop(loop_.Await(store_->Roles(u.id))), "list roles: "},
      {loop_.Await(store_->AssignRole(u.id, "player")), "assign role: "},
      {drop(loop_.Await(store_->ListCredentials(u.id))), "list credentials: "},
      {loop_.Await(store_->AddCredential(u.id, MakeCredential())), "insert credential: "},
      {loop_.Await(store_->UpdateCredential(u.id, MakeCredential())), "update credential: "},
      {drop(loop_.Await(store_->CountCredentials(u.id))), "count credentials: "},
  };
  for (const Case& c : cases) {
    // The matcher tests the start of the error text, leaving the database's own message after the
    // prefix free to vary.
    ASSERT_THAT(c.got, FailsWith(StartsWith(c.prefix))) << c.prefix;
    // A failed lookup must not pass for a missing account.
    EXPECT_FALSE(c.got.error().Is(user::ErrNotFound)) << c.prefix;
  }
}

}  // namespace
