// softauthn-cli: the software authenticator as a command, so that scripts in any language can
// run passkey ceremonies against the gateway.
//
//   softauthn-cli register --rp-id ID --origin ORIGIN --key-out FILE [--alg -7] [--format none]
//       stdin: the reply of POST /auth/webauthn/register/begin (or its "options" object)
//       stdout: the PublicKeyCredential JSON to post as "response" to register/finish
//       FILE: the new credential (algorithm, id, user handle, private key, sign count)
//   softauthn-cli assert --rp-id ID --origin ORIGIN --key FILE
//       stdin: the reply of POST /auth/webauthn/login/begin
//       stdout: the assertion JSON to post as "response" to login/finish
//       FILE: read, and written back with the sign count advanced by one
//
// Exit status: 0 on success, 2 on a usage error, 1 on any other failure (message on stderr).
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/softauthn.hpp"
#include "util/encoding.hpp"
#include "util/json_writer.hpp"

namespace {

namespace json = boost::json;

constexpr std::string_view kUsage =
    "usage:\n"
    "  softauthn-cli register --rp-id ID --origin ORIGIN --key-out FILE [--alg N] [--format F]\n"
    "  softauthn-cli assert --rp-id ID --origin ORIGIN --key FILE\n"
    "formats: none (default), packed-self, packed-x5c, fido-u2f; alg: a COSE algorithm, -7 "
    "default\n";

// A type of its own lets main tell a wrong command line, exit status 2 with the usage text, from
// other failures, which give status 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --name value pairs; every flag takes a value.
std::map<std::string, std::string> ParseFlags(const std::vector<std::string>& args,
                                              const std::vector<std::string>& allowed) {
  std::map<std::string, std::string> out;
  // Names sit at even positions and values at odd ones. For {"--rp-id", "a", "--origin"}, the
  // second pass has i = 2, finds no element 3 and reports that --origin needs a value.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    bool known = false;
    for (const auto& a : allowed) known = known || name == "--" + a;
    if (!known) throw UsageError("unknown flag " + name);
    if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
    // A known name starts with "--", so dropping two characters leaves the bare key. When a flag
    // is repeated, the last value wins.
    out[name.substr(2)] = args[i + 1];
  }
  return out;
}

std::string Required(const std::map<std::string, std::string>& flags, const std::string& name) {
  auto it = flags.find(name);
  // An empty value counts as missing, so --rp-id "" is refused as well.
  if (it == flags.end() || it->second.empty()) throw UsageError("--" + name + " is required");
  return it->second;
}

std::string ReadAll(std::istream& in) {
  // Stream buffer iterators copy every character, white space included; a default-constructed one
  // marks the end of input.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The publicKey object of a begin reply; also accepts the "options" object or publicKey itself.
const json::object& PublicKeyOptions(const json::value& doc) {
  // Peels off "options" and then "publicKey", skipping a wrapper that is absent but refusing one
  // that is not an object. The result refers into doc, so the caller must keep doc alive while
  // using it.
  const json::object* o = doc.if_object();
  if (o == nullptr) throw std::runtime_error("input is not a JSON object");
  if (auto* opts = o->if_contains("options"); opts != nullptr) {
    o = opts->if_object();
    if (o == nullptr) throw std::runtime_error("\"options\" is not an object");
  }
  if (auto* pk = o->if_contains("publicKey"); pk != nullptr) {
    o = pk->if_object();
    if (o == nullptr) throw std::runtime_error("\"publicKey\" is not an object");
  }
  return *o;
}

std::string StringMember(const json::object& o, std::string_view name, std::string_view where) {
  auto* v = o.if_contains(name);
  // A missing member and one of another type give the same error; where only names the place in
  // the message.
  if (v == nullptr || !v->is_string()) {
    throw std::runtime_error(std::string(where) + " has no string member \"" + std::string(name) +
                             "\"");
  }
  return std::string(v->get_string());
}

std::string DecodeB64URL(std::string_view text, std::string_view what) {
  auto raw = util::Base64AnyDecode(text);
  if (!raw) throw std::runtime_error(std::string(what) + " is not base64url");
  return *raw;
}

// ---- key file ----

struct KeyFile {
  // The IDs are held as raw bytes here and turned into base64url only in the file, so the signing
  // code and the comparison in Assert work on decoded values.
  std::int64_t alg = softauthn::kES256;
  std::string credential_id;  // raw
  std::string user_handle;    // raw
  std::uint32_t sign_count = 0;
  std::string private_key_pem;
};

void WriteKeyFile(const std::string& path, const KeyFile& k) {
  util::JSONWriter w;
  w.BeginObject();
  w.Key("alg");
  w.Int(k.alg);
  w.Key("credential_id");
  w.String(util::Base64URLEncode(k.credential_id));
  w.Key("user_handle");
  w.String(util::Base64URLEncode(k.user_handle));
  w.Key("sign_count");
  w.Uint(k.sign_count);
  w.Key("private_key_pem");
  w.String(k.private_key_pem);
  w.EndObject();
  // Written beside the target and renamed over it, so a reader never sees half a file.
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the rename. Testing flush() catches a failed open
    // as well as a failed write, so a bad temporary file does not replace the existing key.
    std::ofstream out(tmp, std::ios::trunc);
    out << w.str() << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot rename " + tmp + " to " + path);
  }
}

KeyFile ReadKeyFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  boost::system::error_code ec;
  // With an error code, bad syntax is reported through ec and not by an exception, so the message
  // below can name the file.
  json::value doc = json::parse(ReadAll(in), ec);
  if (ec || !doc.is_object()) throw std::runtime_error(path + " is not a key file");
  const json::object& o = doc.get_object();
  KeyFile k;
  const auto* alg = o.if_contains("alg");
  const auto* count = o.if_contains("sign_count");
  // The bounds come before the narrowing cast below: 4294967296 would otherwise turn into 0. A
  // number too large for a signed 64-bit integer is parsed as another kind and fails is_int64().
  if (alg == nullptr || !alg->is_int64() || count == nullptr || !count->is_int64() ||
      count->get_int64() < 0 || count->get_int64() > 0xffffffffLL) {
    throw std::runtime_error(path + " is not a key file");
  }
  k.alg = alg->get_int64();
  k.sign_count = static_cast<std::uint32_t>(count->get_int64());
  k.credential_id = DecodeB64URL(StringMember(o, "credential_id", path), "credential_id");
  k.user_handle = DecodeB64URL(StringMember(o, "user_handle", path), "user_handle");
  k.private_key_pem = StringMember(o, "private_key_pem", path);
  return k;
}

json::value ParseStdin() {
  boost::system::error_code ec;
  json::value doc = json::parse(ReadAll(std::cin), ec);
  // Empty input ends up here too, as it is not a complete JSON value.
  if (ec) throw std::runtime_error("stdin is not JSON: " + ec.message());
  return doc;
}

// ---- commands ----

int Register(const std::vector<std::string>& args) {
  // Flags are checked before stdin is read, so a missing one is reported without waiting for
  // input.
  auto flags = ParseFlags(args, {"rp-id", "origin", "key-out", "alg", "format"});
  softauthn::RegistrationOptions o;
  o.rp_id = Required(flags, "rp-id");
  o.origin = Required(flags, "origin");
  const std::string key_out = Required(flags, "key-out");
  std::int64_t alg = softauthn::kES256;
  if (auto it = flags.find("alg"); it != flags.end()) {
    try {
      std::size_t used = 0;
      // stoll stops at the first character it cannot use, so "-7x" gives -7 with used = 2 against
      // a length of 3 and is refused. Text without a number and values out of range throw from
      // stoll itself; the handler turns all three into a usage error.
      alg = std::stoll(it->second, &used);
      if (used != it->second.size()) throw std::invalid_argument("trailing text");
    } catch (const std::exception&) {
      throw UsageError("--alg must be an integer");
    }
  }
  if (auto it = flags.find("format"); it != flags.end()) o.format = it->second;

  // Kept in a named variable because pk refers into it.
  const json::value doc = ParseStdin();
  const json::object& pk = PublicKeyOptions(doc);
  o.challenge_b64url = StringMember(pk, "challenge", "publicKey");
  const auto* user = pk.if_contains("user");
  if (user == nullptr || !user->is_object()) {
    throw std::runtime_error("publicKey has no \"user\" object");
  }
  // Goes into the key file, from which Assert later takes it to fill in the assertion's user
  // handle.
  const std::string handle =
      DecodeB64URL(StringMember(user->get_object(), "id", "publicKey.user"), "user.id");

  const softauthn::Credential cred = softauthn::Credential::Make(alg);
  const std::string response = softauthn::RegistrationResponseJSON(cred, o);
  // Saved before the response is printed: if writing fails, nothing reaches stdout, and a caller
  // cannot register a credential whose private key was lost.
  WriteKeyFile(key_out, KeyFile{.alg = alg,
                                .credential_id = cred.id(),
                                .user_handle = handle,
                                .sign_count = o.sign_count,
                                .private_key_pem = cred.private_key_pem()});
  std::cout << response << '\n';
  return 0;
}

int Assert(const std::vector<std::string>& args) {
  auto flags = ParseFlags(args, {"rp-id", "origin", "key"});
  softauthn::AssertionOptions o;
  o.rp_id = Required(flags, "rp-id");
  o.origin = Required(flags, "origin");
  const std::string key_path = Required(flags, "key");
  KeyFile k = ReadKeyFile(key_path);

  const json::value doc = ParseStdin();
  const json::object& pk = PublicKeyOptions(doc);
  // Checked ahead of StringMember to give a more helpful message when the challenge is absent; one
  // of the wrong type still fails there.
  if (pk.if_contains("challenge") == nullptr) {
    throw std::runtime_error("publicKey has no challenge (unknown account?)");
  }
  o.challenge_b64url = StringMember(pk, "challenge", "publicKey");
  // Like a browser, refuse when the relying party lists credentials and ours is not one of them.
  if (const auto* allow = pk.if_contains("allowCredentials");
      allow != nullptr && allow->is_array() && !allow->get_array().empty()) {
    // A missing or empty list skips this check, so any credential may answer.
    bool listed = false;
    for (const auto& entry : allow->get_array()) {
      const auto* id = entry.is_object() ? entry.get_object().if_contains("id") : nullptr;
      // The decoded bytes are compared, not the text, so padding does not matter. Entries that are
      // malformed or fail to decode simply do not match.
      if (id != nullptr && id->is_string() &&
          util::Base64AnyDecode(id->get_string()) == k.credential_id) {
        listed = true;
      }
    }
    if (!listed) throw std::runtime_error("the credential is not in allowCredentials");
  }

  const softauthn::Credential cred =
      softauthn::Credential::FromPrivateKeyPEM(k.alg, k.credential_id, k.private_key_pem);
  // The stored count is that of the last assertion: with 4 in the file, this one is signed with 5
  // and 5 is written back.
  o.sign_count = k.sign_count + 1;
  o.user_handle = k.user_handle;
  const std::string response = softauthn::AssertionResponseJSON(cred, o);
  k.sign_count = o.sign_count;
  // Written before printing, so a response that was handed out has its count on disk and the next
  // run signs with a higher one.
  WriteKeyFile(key_path, k);
  std::cout << response << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError("no command");
    const std::string command = args.front();
    // What remains is only the flags, which ParseFlags expects to begin at index 0.
    args.erase(args.begin());
    if (command == "register") return Register(args);
    if (command == "assert") return Assert(args);
    if (command == "-h" || command == "--help" || command == "help") {
      // Help that was asked for goes to stdout with status 0; after a mistake the same text goes
      // to stderr.
      std::cout << kUsage;
      return 0;
    }
    throw UsageError("unknown command " + command);
  } catch (const UsageError& e) {
    // This handler has to come before the one for std::exception, which would also catch a
    // UsageError and return 1 without the usage text.
    std::cerr << "softauthn-cli: " << e.what() << '\n' << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "softauthn-cli: " << e.what() << '\n';
    return 1;
  }
}
