/*
 * Checks the update code from its smallest parts up to the whole offer: version order, the signed
 * text, the signature check, then OfferDownload against a loopback server. The Offer fixture holds
 * one key pair and passes its public half in the settings, so a manifest it signs passes Verify
 * and each refusal comes from the one thing a test changes. The question box and the opener are
 * replaced by callbacks that record their arguments, which shows how far an offer got. A manifest
 * must name its server's own address, so a test starts the server first, fills in the reply next
 * and calls OfferDownload last.
 */
#include "update/update.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "support/loopback_server.h"
#include "support/tls_cases.h"

namespace talvora::update {
namespace {

using namespace std::chrono_literals;
using test_support::Answer;
using test_support::LoopbackServer;
using test_support::reply;
using test_support::Seen;

// Encodes with padding, the same variant Verify decodes. The length macro counts the closing NUL:
// 32 key bytes need 45, of which 44 are returned.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A freshly generated update-signing key pair.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Signer() {
    // sodium_init gives 1 when the library is already set up, so a second Signer in the same
    // process passes too; only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string publicKey() const { return base64(pk, sizeof pk); }
  // Signs the fields as they are now, so a field changed afterwards leaves Sig stale. Sig is not
  // part of the signed text, and its old value does not matter.
  void sign(Manifest& m) const {
    std::string msg = m.Signed();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    m.Sig = base64(sig, sizeof sig);
  }
};

// The keys must match the member names DecodeManifest looks up, because it ignores unknown
// members: a misspelt key would leave its field at the default instead of failing to decode.
std::string toJson(const Manifest& m) {
  return nlohmann::json{{"version", m.Version},
                        {"sha256", m.SHA256},
                        {"size", m.Size},
                        {"url", m.URL},
                        {"sig", m.Sig}}
      .dump();
}

TEST(Newer, ComparesNumbersPositionByPosition) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Missing parts count as 0, so 0.8 equals 0.8.0. A part that is not a plain integer also counts
  // as 0: 1-beta is 0 and loses to 1, and 1..2 reads as 1, 0, 2, which beats 1.0.1 at the third
  // part. Parts compare as numbers, so 0.10 beats 0.9.
  const Case cases[] = {
      {"0.9.0", "0.8.5", true},
      {"0.8.5", "0.9.0", false},
      {"0.10", "0.9", true},
      {"0.9", "0.10", false},
      {"0.8.5.1", "0.8.5", true},
      {"0.8.5", "0.8.5.1", false},
      {"0.8", "0.8.0", false},
      {"0.8.0", "0.8", false},
      {"0.8.5", "0.8.5", false},
      {"1-beta", "0", false},
      {"1-beta", "1", false},
      {"1", "1-beta", true},
      {"", "0", false},
      {"1", "", true},
      {"+2", "1", true},
      {"-1", "0", false},
      {"0", "-1", true},
      {"1..2", "1.0.1", true},
      // Out of range: clamped to the 64-bit limits, so these are equal to the limits.
      {"99999999999999999999", "9223372036854775807", false},
      {"99999999999999999999", "9223372036854775806", true},
      {"-99999999999999999999", "-9223372036854775808", false},
      {"-9223372036854775807", "-99999999999999999999", true},
      {"9223372036854775807", "9223372036854775806", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << "Newer(" << c.a << ", " << c.b << ")";
}

TEST(Manifest, SignedMessageHasTheFixedLayout) {
  // The last field is Sig; its text must not turn up in the signed message.
  Manifest m{"0.9.0", "abc123", 1234, "https://x.example/download/a.exe", "ignored"};
  EXPECT_EQ(m.Signed(),
            "talvora-remote-update-v1\n0.9.0\n1234\nabc123\nhttps://x.example/download/a.exe");
  m.Size = -5;
  EXPECT_EQ(m.Signed(),
            "talvora-remote-update-v1\n0.9.0\n-5\nabc123\nhttps://x.example/download/a.exe");
  // Empty fields keep their line breaks, so the message has four of them whatever is missing and a
  // value cannot slide into its neighbour's place.
  EXPECT_EQ(Manifest{}.Signed(), "talvora-remote-update-v1\n\n0\n\n");
}

TEST(Manifest, VerifyAcceptsOnlyTheSignedFieldsUnderTheKey) {
  Signer signer;
  Manifest good{"0.9.0", "deadbeef", 4096, "https://x.example/download/a.exe", ""};
  signer.sign(good);
  EXPECT_TRUE(good.Verify(signer.publicKey()));

  // Each signed field altered after signing.
  auto altered = [&](auto change) {
    // Works on a copy, so each change is tried alone against the genuine signature.
    Manifest m = good;
    change(m);
    return m.Verify(signer.publicKey());
  };
  EXPECT_FALSE(altered([](Manifest& m) { m.Version = "0.9.1"; }));
  EXPECT_FALSE(altered([](Manifest& m) { m.SHA256 = "deadbeee"; }));
  EXPECT_FALSE(altered([](Manifest& m) { m.Size = 4097; }));
  EXPECT_FALSE(altered([](Manifest& m) { m.URL += "?x"; }));

  // Another key.
  Signer other;
  EXPECT_FALSE(good.Verify(other.publicKey()));

  // Bad base64 in the key or the signature.
  EXPECT_FALSE(good.Verify(signer.publicKey().substr(0, 43) + "*"));
  // Empty text decodes without error to zero bytes; it is the length check in Verify that refuses
  // it, as it does the cleared signature below.
  EXPECT_FALSE(good.Verify(""));
  EXPECT_FALSE(altered([](Manifest& m) { m.Sig[5] = '!'; }));
  // 64 bytes encode to 86 characters and two padding signs, so this cut removes just the padding,
  // which this base64 variant requires.
  EXPECT_FALSE(altered([](Manifest& m) { m.Sig = m.Sig.substr(0, 86); }));  // padding cut
  EXPECT_FALSE(altered([](Manifest& m) { m.Sig.clear(); }));

  // Wrong lengths: a 31- or 33-byte key, a 63- or 65-byte signature.
  EXPECT_FALSE(good.Verify(base64(signer.pk, 31)));
  // The real key followed by one zero byte, so nothing but the length is wrong.
  unsigned char longKey[33] = {};
  std::copy(std::begin(signer.pk), std::end(signer.pk), longKey);
  EXPECT_FALSE(good.Verify(base64(longKey, sizeof longKey)));
  // The raw bytes of the genuine signature. The 63- and 65-byte versions made from them differ
  // from a valid one only at the end, so they test the length check.
  auto sigBytes = [&] {
    std::string raw(64, '\0');
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), good.Sig.data(),
                      good.Sig.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    return raw;
  }();
  EXPECT_FALSE(altered([&](Manifest& m) {
    m.Sig = base64(reinterpret_cast<const unsigned char*>(sigBytes.data()), 63);
  }));
  EXPECT_FALSE(altered([&](Manifest& m) {
    std::string longer = sigBytes + "x";
    m.Sig = base64(reinterpret_cast<const unsigned char*>(longer.data()), longer.size());
  }));
}

// OfferDownload against a manifest server of the test's own, with a recorded question box
// and opener.
class Offer : public ::testing::Test {
 protected:
  static constexpr char kName[] = "Talvora-Remote-Tecnico";

  // The hash and the size are arbitrary: OfferDownload covers them with the signature but compares
  // them with nothing else.
  Manifest signedManifest(const std::string& version, const std::string& url) {
    Manifest m{version, std::string(64, 'a'), 12345678, url, ""};
    signer.sign(m);
    return m;
  }
  // Must equal, character for character, the address OfferDownload builds from the site and the
  // name.
  std::string downloadUrl(const LoopbackServer& s) const {
    return s.base() + "/download/" + kName + ".exe";
  }

  // The callbacks hold a pointer to the fixture and read answer and openerStarts when they are
  // called, so a test may change those between offers. The settings must not outlive the fixture.
  OfferSettings settingsFor(const LoopbackServer& s) {
    OfferSettings o;
    o.site = s.base();
    o.publicKey = "  " + signer.publicKey() + "\n";  // surrounding white space is trimmed
    // Limits the whole transfer, not just the connection; the HTTPS test raises it to leave time
    // for handshakes.
    o.timeout = 500ms;
    o.ask = [this](const std::string& caption, const std::string& text) {
      questions.push_back(caption + "|" + text);
      return answer;
    };
    o.open = [this](const std::string& url) {
      opened.push_back(url);
      return openerStarts;
    };
    return o;
  }

  Signer signer;
  bool answer = true;
  bool openerStarts = true;
  std::vector<std::string> questions;
  std::vector<std::string> opened;
};

TEST_F(Offer, YesOpensTheDownloadAndReturnsTrue) {
  std::string body;
  // The handler refers to body instead of copying it, because the manifest needs the server's
  // address and can be written only once the server exists. It must be filled in before the first
  // request.
  LoopbackServer server([&](const Seen&) { return reply(200, body); });
  body = toJson(signedManifest("0.9.0", downloadUrl(server)));

  EXPECT_TRUE(OfferDownload(kName, "0.8.5", settingsFor(server)));
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/download/Talvora-Remote-Tecnico.json"});
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0],
            "Talvora Remote|A versão 0.9.0 está disponível. Deseja abrir o download oficial "
            "agora? Escolha Não para continuar nesta versão.");
  EXPECT_EQ(opened, std::vector<std::string>{downloadUrl(server)});
}

TEST_F(Offer, NoOrAFailedOpenerReturnsFalse) {
  std::string body;
  LoopbackServer server([&](const Seen&) { return reply(200, body); });
  body = toJson(signedManifest("0.9.0", downloadUrl(server)));

  answer = false;
  EXPECT_FALSE(OfferDownload(kName, "0.8.5", settingsFor(server)));
  // The records add up over both offers: one question here and two at the end, but a single opened
  // address, since a No never reaches the opener.
  EXPECT_EQ(questions.size(), 1u);
  EXPECT_TRUE(opened.empty());

  answer = true;
  openerStarts = false;
  EXPECT_FALSE(OfferDownload(kName, "0.8.5", settingsFor(server)));
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(Offer, NoQuestionForAReplyOtherThan200) {
  // 201 and 204 are in the list because success codes other than 200 are refused as well.
  for (int status : {201, 204, 304, 404, 500}) {
    std::string body;
    LoopbackServer server([&](const Seen&) {
      // 204 and 304 carry no body; the others carry a valid, newer manifest.
      if (status == 204 || status == 304)
        return Answer{"HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n\r\n", ""};
      return reply(status, body);
    });
    body = toJson(signedManifest("0.9.0", downloadUrl(server)));
    EXPECT_FALSE(OfferDownload(kName, "0.8.5", settingsFor(server))) << status;
  }
  EXPECT_TRUE(questions.empty());
}

TEST_F(Offer, NoQuestionForAManifestThatIsNotTrusted) {
  struct Case {
    const char* what;
    // Builds the body from the download address, which is known only after the case's server has
    // started.
    std::function<std::string(const std::string& url)> body;
  };
  const Case cases[] = {
      {"equal version",
       [&](const std::string& url) { return toJson(signedManifest("0.8.5", url)); }},
      {"equal version, more zeros",
       [&](const std::string& url) { return toJson(signedManifest("0.8.5.0", url)); }},
      {"older version",
       [&](const std::string& url) { return toJson(signedManifest("0.8.4", url)); }},
      {"size changed after signing",
       [&](const std::string& url) {
         Manifest m = signedManifest("0.9.0", url);
         // Not signed again, so the signature still covers 12345678 while the manifest says
         // 12345679.
         m.Size += 1;
         return toJson(m);
       }},
      {"sha256 changed after signing",
       [&](const std::string& url) {
         Manifest m = signedManifest("0.9.0", url);
         m.SHA256[0] = 'b';
         return toJson(m);
       }},
      {"version changed after signing",
       [&](const std::string& url) {
         Manifest m = signedManifest("0.9.0", url);
         m.Version = "0.9.1";
         return toJson(m);
       }},
      {"url in other case",
       [&](const std::string& url) {
         // The address is changed before signing, so the signature is valid and only the exact
         // comparison with the expected address can refuse it. The same holds for the added query
         // and the other host.
         std::string other = url;
         other.replace(other.find("/download/"), 10, "/Download/");
         return toJson(signedManifest("0.9.0", other));
       }},
      {"url with an added query",
       [&](const std::string& url) { return toJson(signedManifest("0.9.0", url + "?x=1")); }},
      {"url of another host",
       [&](const std::string& url) {
         // localhost reaches the same machine, but the addresses are compared as text and not by
         // where they lead.
         std::string other = url;
         other.replace(other.find("127.0.0.1"), 9, "localhost");
         return toJson(signedManifest("0.9.0", other));
       }},
      {"signed by another key",
       [&](const std::string& url) {
         Signer other;
         // The version and the address would be accepted; the key alone is wrong.
         Manifest m{"0.9.0", "x", 1, url, ""};
         other.sign(m);
         return toJson(m);
       }},
      {"size of the wrong type",
       [&](const std::string& url) {
         auto j = nlohmann::json::parse(toJson(signedManifest("0.9.0", url)));
         // The signed text writes the size in decimal, so the signature would fit this string too.
         // DecodeManifest refuses it earlier because the member is not a number.
         j["size"] = "12345678";
         return j.dump();
       }},
      {"not JSON", [](const std::string&) { return std::string("<html>new!</html>"); }},
      {"an array", [](const std::string&) { return std::string("[]"); }},
      {"cut off",
       [&](const std::string& url) {
         // Without the closing brace the JSON is incomplete and does not decode.
         std::string s = toJson(signedManifest("0.9.0", url));
         return s.substr(0, s.size() - 1);
       }},
  };
  for (const auto& c : cases) {
    std::string body;
    LoopbackServer server([&](const Seen&) { return reply(200, body); });
    body = c.body(downloadUrl(server));
    EXPECT_FALSE(OfferDownload(kName, "0.8.5", settingsFor(server))) << c.what;
  }
  EXPECT_TRUE(questions.empty());
}

// On an HTTPS site only a certificate that the console trusts, for the site's name and in
// date, is read at all: with any other the connection ends at the handshake, no request is
// sent and no question is shown.
TEST_F(Offer, OverHttpsOnlyATrustedSiteIsAsked) {
  // Must live through all the offers below, since the test authority is trusted only during its
  // lifetime.
  test_support::TlsCases tls;
  // The returned handler owns a copy of the body and so stays valid after this call.
  auto manifestFor = [this](const LoopbackServer& s) {
    std::string body = toJson(signedManifest("0.9.0", downloadUrl(s)));
    return [body](const Seen&) { return reply(200, body); };
  };
  for (const auto& c : tls.refused) {
    // Declared before the server, whose handler refers to it, so it is destroyed after the server.
    // It is empty until the next statements fill it, which must happen before the offer.
    std::function<Answer(const Seen&)> answerWith;
    LoopbackServer server([&](const Seen& s) { return answerWith(s); }, c.identity);
    answerWith = manifestFor(server);
    auto o = settingsFor(server);
    // With the fixture's 500 ms a slow handshake could also end in false, and the test would pass
    // without the certificate having been judged.
    o.timeout = 10s;
    EXPECT_FALSE(OfferDownload(kName, "0.8.5", o)) << c.what;
    // Waits for the connection to end, so the zero counts that follow are final and not merely
    // early.
    EXPECT_TRUE(server.waitForClosed(1, 10s)) << c.what;
    EXPECT_EQ(server.bytesReceived(), 0u) << c.what;
    EXPECT_EQ(server.count(), 0u) << c.what;
  }
  EXPECT_TRUE(questions.empty());
  EXPECT_TRUE(opened.empty());

  std::function<Answer(const Seen&)> answerWith;
  // The same steps with the good certificate end in an opened download, which shows that the
  // refusals above came from the certificates.
  LoopbackServer server([&](const Seen& s) { return answerWith(s); }, tls.good);
  answerWith = manifestFor(server);
  auto o = settingsFor(server);
  o.timeout = 10s;
  EXPECT_TRUE(OfferDownload(kName, "0.8.5", o));
  EXPECT_EQ(questions.size(), 1u);
  EXPECT_EQ(opened, std::vector<std::string>{downloadUrl(server)});
}

TEST_F(Offer, ReadsAtMost16KiBOfTheManifest) {
  std::string body;
  LoopbackServer server([&](const Seen&) { return reply(200, body); });
  // Leading spaces are skipped by the JSON parser, so they move the object's end without changing
  // its meaning. With a 400-byte manifest and a limit of 16384, 15984 spaces put the closing brace
  // on the last byte kept.
  std::string manifest = toJson(signedManifest("0.9.0", downloadUrl(server)));

  // The object ends exactly at the limit, and more follows: the rest is never needed.
  body =
      std::string(kMaxManifestBytes - manifest.size(), ' ') + manifest + std::string(100000, ' ');
  // collect stops the transfer at the limit, which curl reports as an error, but fetchManifest
  // keeps the status and the bytes read, and those hold the complete object.
  EXPECT_TRUE(OfferDownload(kName, "0.8.5", settingsFor(server)));

  // The object ends one byte past the limit.
  body = std::string(kMaxManifestBytes - manifest.size() + 1, ' ') + manifest;
  // The closing brace is the byte that gets dropped, so the object is cut off and does not decode.
  // The one question counted next is from the first offer.
  EXPECT_FALSE(OfferDownload(kName, "0.8.5", settingsFor(server)));
  EXPECT_EQ(questions.size(), 1u);
}

TEST_F(Offer, ASlowOrSilentSiteIsGivenUpAfterTheTimeOut) {
  std::string body;
  bool headersLate = false;
  LoopbackServer server([&](const Seen&) {
    Answer r = reply(200, body);
    // Sends the status line after the pause too, so the client sees no reply at all. Otherwise it
    // has status 200 and an empty body when the time runs out, which fails to decode.
    if (headersLate) {
      r.body = r.head + r.body;
      r.head.clear();
    }
    r.pause = 3s;
    return r;
  });
  body = toJson(signedManifest("0.9.0", downloadUrl(server)));
  for (bool late : {false, true}) {
    headersLate = late;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(OfferDownload(kName, "0.8.5", settingsFor(server)));
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound leaves some slack under the 500 ms limit; the upper one is below the
    // server's 3 s pause, so the time-out and not the late answer ended the wait.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 2500ms);
  }
  EXPECT_TRUE(questions.empty());
}

TEST_F(Offer, AnUnreachableSiteGivesNoQuestion) {
  OfferSettings o;
  {
    // Taking a port and giving it up again yields an address where nothing listens; the settings
    // are copied out because they are used after the server is gone.
    LoopbackServer gone([](const Seen&) { return reply(200, "{}"); });
    o = settingsFor(gone);
  }  // the port is closed now
  EXPECT_FALSE(OfferDownload(kName, "0.8.5", o));
  EXPECT_TRUE(questions.empty());
}

TEST_F(Offer, FollowsARedirectToTheManifest) {
  std::string body;
  LoopbackServer server([&](const Seen& req) {
    if (req.target == "/moved.json") return reply(200, body);
    return Answer{
        "HTTP/1.1 302 Found\r\nLocation: /moved.json\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n",
        ""};
  });
  // 0.10 is newer than 0.9.9 because 10 beats 9 in the second part. The address is still checked
  // against the configured site, not against where the redirect led.
  body = toJson(signedManifest("0.10", downloadUrl(server)));
  EXPECT_TRUE(OfferDownload(kName, "0.9.9", settingsFor(server)));
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace talvora::update
