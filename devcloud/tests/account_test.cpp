// The account API over real HTTP on 127.0.0.1: sign-in steps, authenticator enrolment with
// computed TOTP codes, invites, skipping, tokens, machine records and bad requests.
#include "harness.h"

namespace talvora::devcloud::test {
namespace {

// Runs the account API end to end: each test starts its own TestCloud from the accounts and
// machines defined here, so spent invites, enrolments and clock changes do not leak between tests.
// Signing in takes two calls: login or invite checks the password or code and answers with a
// ticket, and verify trades that ticket plus a code, or a permitted skip, for the token that later
// calls carry. The control channel supplies the cloud's own clock, from which the tests compute
// codes the way an authenticator app would.
json accounts() {
  // One account per way in: ana must enrol, bia has an invite but no password yet, and caio may
  // skip enrolment. Both machines belong to Org A, so ana's listing has two entries and caio's
  // none.
  return json{
      {"accounts",
       json::array({
           json{{"email", "ana@example.test"}, {"password", "senha-da-ana-1"}, {"org", "Org A"}},
           json{{"email", "bia@example.test"}, {"invite", "CONVITE-42"}, {"org", "Org A"}},
           json{{"email", "caio@example.test"},
                {"password", "senha-do-caio"},
                {"org", "Org B"},
                {"canSkipSetup", true}},
       })},
      {"machines", json::array({json{{"id", "111222333444"}, {"name", "CAIXA-1"}, {"org", "Org A"}},
                                json{{"id", "555666777888"},
                                     {
                                         "name",
                                         "",
                                     },
                                     {"org", "Org A"},
                                     {"agent", false}}})}};
}

// Dereferences the decoded secret unchecked, so callers must pass valid base32. Shifting t by 30
// moves exactly one code step.
std::string codeFor(const std::string& secret, std::int64_t t) {
  return totpCode(*fromBase32(secret), t);
}

TEST(Account, EnrolmentWithComputedCodeThenSignInWithTheApp) {
  TestCloud cloud(accounts(), false);
  auto step = post(cloud.port, "/api/auth/login",
                   {{"email", "ana@example.test"}, {"password", "senha-da-ana-1"}});
  ASSERT_EQ(step.status, 200) << step.body;
  EXPECT_TRUE(step.body["setup"]);
  EXPECT_FALSE(step.body["canSkipSetup"]);
  std::string secret = step.body["secret"];
  // Stops the test here if the secret does not decode, because codeFor would dereference an empty
  // optional.
  ASSERT_TRUE(fromBase32(secret).has_value());
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(step.body["uri"].get<std::string>().rfind("otpauth://totp/", 0), 0u);
  EXPECT_NE(step.body["uri"].get<std::string>().find("secret=" + secret), std::string::npos);

  // Enrolment cannot be skipped for this account, and a wrong code is refused.
  auto skip = post(cloud.port, "/api/auth/verify",
                   {{"ticket", step.body["ticket"]}, {"code", ""}, {"skipSetup", true}});
  // This refusal and the wrong code below must leave the ticket usable, since the same ticket
  // completes the enrolment afterwards.
  EXPECT_EQ(skip.status, 403);
  EXPECT_TRUE(skip.body["error"].is_string());
  // Codes are computed from the cloud's clock, not the test's, because the control interface can
  // shift it.
  std::int64_t now = cloud.ctl({{"cmd", "clock"}})["time"];
  std::string good = codeFor(secret, now);
  // Picks a code that differs from the current one even when the current one happens to be 000000.
  std::string bad = good == "000000" ? "000001" : "000000";
  auto wrong = post(cloud.port, "/api/auth/verify",
                    {{"ticket", step.body["ticket"]}, {"code", bad}, {"skipSetup", false}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_FALSE(wrong.body["error"].get<std::string>().empty());

  // The code was computed a few requests ago; the one-step tolerance keeps it valid if a step ends
  // in between.
  auto done = post(cloud.port, "/api/auth/verify",
                   {{"ticket", step.body["ticket"]}, {"code", good}, {"skipSetup", false}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body["email"], "ana@example.test");
  EXPECT_EQ(done.body["org"], "Org A");
  std::string token = done.body["token"];
  // The ticket is used up.
  EXPECT_EQ(post(cloud.port, "/api/auth/verify", {{"ticket", step.body["ticket"]}, {"code", good}})
                .status,
            401);

  // Next sign-in: no enrolment; the app's code works with one step of drift.
  auto again = post(cloud.port, "/api/auth/login",
                    {{"email", "ANA@example.test"}, {"password", "senha-da-ana-1"}});
  ASSERT_EQ(again.status, 200);
  EXPECT_FALSE(again.body["setup"]);
  // Once enrolled, the account's secret is not handed out again at sign-in.
  EXPECT_EQ(again.body["secret"], "");
  cloud.ctl({{"cmd", "clock"}, {"offset", 30}});
  // Read again after the shift, as the earlier value is now a step behind.
  now = cloud.ctl({{"cmd", "clock"}})["time"];
  // Three steps back is outside the window. With now = 1000 the current step is 33; 910 falls in
  // step 30 and is refused, while 970 below falls in step 32 and passes.
  EXPECT_EQ(post(cloud.port, "/api/auth/verify",
                 {{"ticket", again.body["ticket"]}, {"code", codeFor(secret, now - 90)}})
                .status,
            401);
  auto ok = post(cloud.port, "/api/auth/verify",
                 {{"ticket", again.body["ticket"]}, {"code", codeFor(secret, now - 30)}});
  EXPECT_EQ(ok.status, 200);
  // The control interface gives the same code the app shows.
  EXPECT_EQ(cloud.ctl({{"cmd", "totp"}, {"email", "ana@example.test"}})["code"],
            codeFor(secret, now));

  // Uses the token of the first sign-in, which the second sign-in must not have ended.
  auto me = httpCall(cloud.port, http::verb::get, "/api/me", "", token);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body["email"], "ana@example.test");
}

TEST(Account, SkipInviteLogoutAnd401) {
  TestCloud cloud(accounts(), false);
  // Skippable enrolment.
  auto step = post(cloud.port, "/api/auth/login",
                   {{"email", "caio@example.test"}, {"password", "senha-do-caio"}});
  ASSERT_EQ(step.status, 200);
  EXPECT_TRUE(step.body["setup"]);
  EXPECT_TRUE(step.body["canSkipSetup"]);
  auto done = post(cloud.port, "/api/auth/verify",
                   {{"ticket", step.body["ticket"]}, {"code", ""}, {"skipSetup", true}});
  ASSERT_EQ(done.status, 200);
  std::string token = done.body["token"];
  auto devices = httpCall(cloud.port, http::verb::get, "/api/devices", "", token);
  EXPECT_EQ(devices.status, 200);
  EXPECT_TRUE(devices.body.is_array());
  EXPECT_TRUE(devices.body.empty());  // Org B has no computers
  EXPECT_EQ(post(cloud.port, "/api/auth/logout", json::object(), token).status, 200);
  for (const char* path : {"/api/me", "/api/devices"}) {
    auto r = httpCall(cloud.port, http::verb::get, path, "", token);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_TRUE(r.body["error"].is_string());
    // Without a token the answer is the same 401 as with the logged-out one.
    EXPECT_EQ(httpCall(cloud.port, http::verb::get, path).status, 401);
  }

  // First access with an invite code and a new password of at least 10 characters.
  EXPECT_EQ(
      post(cloud.port, "/api/auth/login", {{"email", "bia@example.test"}, {"password", ""}}).status,
      403);
  // The order matters: the two refusals must not spend the invite, or the third case would fail.
  // The first has a long enough password, so only its code is wrong; the second has the right code
  // but a password of 5 characters.
  struct {
    const char* code;
    const char* password;
    int status;
  } cases[] = {{"ERRADO", "uma-senha-longa", 403},
               {"CONVITE-42", "curta", 400},
               {"CONVITE-42", "uma-senha-longa", 200}};
  for (auto c : cases) {
    auto r = post(cloud.port, "/api/auth/invite",
                  {{"email", "bia@example.test"}, {"password", c.password}, {"code", c.code}});
    EXPECT_EQ(r.status, c.status) << c.code << " " << c.password;
    if (r.status != 200)
      EXPECT_TRUE(r.body["error"].is_string());
    else
      EXPECT_TRUE(r.body["setup"]);
  }
  EXPECT_EQ(
      post(cloud.port, "/api/auth/invite",
           {{"email", "bia@example.test"}, {"password", "x-senha-longa"}, {"code", "CONVITE-42"}})
          .status,
      403);  // used once
  // The password chosen with the invite now works for an ordinary login, which was refused with
  // 403 before.
  EXPECT_EQ(post(cloud.port, "/api/auth/login",
                 {{"email", "bia@example.test"}, {"password", "uma-senha-longa"}})
                .status,
            200);
  auto badPw =
      post(cloud.port, "/api/auth/login", {{"email", "ana@example.test"}, {"password", "errada"}});
  EXPECT_EQ(badPw.status, 401);
  EXPECT_EQ(badPw.body["error"], "E-mail ou senha incorretos.");
}

TEST(Account, MachineRecordsCarryEveryField) {
  TestCloud cloud(accounts(), false);
  // The computer connects on its own time, so without this wait the online check below would
  // depend on timing.
  cloud.waitOnline("111222333444");
  std::string token = cloud.token("ana@example.test");
  auto r = httpCall(cloud.port, http::verb::get, "/api/devices", "", token);
  ASSERT_EQ(r.status, 200);
  // Also keeps the loop below from passing on an empty list.
  ASSERT_EQ(r.body.size(), 2u);
  for (const auto& m : r.body) {
    for (const char* f : {"id", "name", "version", "lastAccess", "lastBy"})
      EXPECT_TRUE(m[f].is_string()) << f;
    for (const char* f : {"online", "installed"}) EXPECT_TRUE(m[f].is_boolean()) << f;
    EXPECT_EQ(m["lastAccess"].get<std::string>().substr(0, 4), "0001");
    // Only the awaited computer is online; the one with agent set to false is still listed, but
    // offline.
    EXPECT_EQ(m["online"], m["id"] == "111222333444");
  }
}

TEST(Account, BadRequestsAreRefusedAndTheServerStaysUp) {
  TestCloud cloud(accounts(), false);
  // Unparsable, non-object or too deeply nested bodies give 400, while well-formed JSON with wrong
  // field types counts as a failed sign-in, 401. The 1,000,000 bytes of brackets would exhaust the
  // stack of a parser that recursed without a limit.
  struct {
    http::verb method;
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      {http::verb::post, "/api/auth/login", "{not json", 400},
      {http::verb::post, "/api/auth/login", "[1,2]", 400},
      {http::verb::post, "/api/auth/login", std::string(500000, '[') + std::string(500000, ']'),
       400},
      {http::verb::post, "/api/auth/login",
       R"({"email":)" + std::string(2000, '[') + std::string(2000, ']') + "}", 400},
      {http::verb::post, "/api/auth/login", R"({"email":5,"password":null})", 401},
      {http::verb::post, "/api/auth/verify", R"({"ticket":"nope","code":"123456"})", 401},
      {http::verb::get, "/api/auth/login", "", 405},
      {http::verb::post, "/api/me", "", 405},
      {http::verb::get, "/api/unknown", "", 404},
  };
  for (const auto& c : cases) {
    // No token is sent, so the 405 for /api/me shows that the method is checked before the
    // sign-in.
    auto r = httpCall(cloud.port, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 20);
    EXPECT_TRUE(r.body.is_object() && r.body["error"].is_string()) << c.path;
  }
  // A body announced larger than the limit is refused before it is read.
  {
    boost::asio::io_context io;
    beast::tcp_stream s(io);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), cloud.port));
    // Announces 2 MiB and sends none of it; a server that waited for the body would leave the read
    // below hanging.
    std::string head =
        "POST /remote/api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n";
    boost::asio::write(s.socket(), boost::asio::buffer(head));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 413u);
  }
  // Garbage and a truncated request on raw sockets.
  for (std::string raw :
       {std::string("\x16\x03\x01garbage\r\n\r\n"),
        std::string("POST /remote/api/auth/login HTTP/1.1\r\nContent-Length: 100\r\n\r\n{")}) {
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), cloud.port));
    boost::asio::write(s, boost::asio::buffer(raw));
    // Closes without reading an answer, so the server meets a vanished peer; the login below is
    // what shows it still serves.
    s.close();
  }
  EXPECT_EQ(post(cloud.port, "/api/auth/login",
                 {{"email", "ana@example.test"}, {"password", "senha-da-ana-1"}})
                .status,
            200);
}

}  // namespace
}  // namespace talvora::devcloud::test
