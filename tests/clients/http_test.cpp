// The HTTP layer and the REST client against small local servers: typed
// errors, bad answers, time-outs, retries, downloads, the 401 retry and the
// encrypted exchange.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "utils/errors.hpp"
#include "clients/http_errors.hpp"
#include "clients/collection_client.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "clients/http_upload.hpp"
#include "raw_server.hpp"
#include "test_support.hpp"
#include "utils/json_integers.hpp"
#include "utils/typed_values.hpp"

using namespace zandrel;
using testing_support::free_port;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Runs an httplib server on a free loopback port in a thread of its own. The constructor returns
// only once the server is running, so tests can send at once, and the destructor stops and joins
// it.
class LocalServer {
public:
  LocalServer() {
    // Short reads, so that stopping does not wait on idle keep-alive peers.
    svr.set_read_timeout(1, 0);
    svr.set_keep_alive_timeout(1);
    // bind_to_any_port chooses a free port, which is kept for url().
    port_ = svr.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), so it runs in its own thread.
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~LocalServer() {
    // stop() must come before join(): the thread leaves listen_after_bind only after a stop, so a
    // join alone would wait for ever.
    svr.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Server svr;

private:
  int port_ = 0;
  std::thread thread_;
};

// Counts the sends and hands out tokens "t1", "t2", ...
class FakeAuthenticator : public Authenticator {
public:
  // Each login raises the counter and builds the token from it: the first gives "t1", the second
  // "t2".
  void authenticate() override { token = "t" + std::to_string(++logins); }
  HttpHeaders get_auth_header() override {
    // The first request that needs a header logs in lazily.
    if (token.empty()) authenticate();
    return {{"Authorization", "Bearer " + token}};
  }
  std::string token;
  int logins = 0;
};

}  // namespace

TEST(HttpClientErrors, StatusesBecomeTypedErrors) {
  LocalServer s;
  // The status is taken from the path, and the body repeats it, so that each answer can be told
  // apart.
  s.svr.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("body " + std::string(req.matches[1]), "text/plain");
  });
  HttpClient http;
  // The catch order goes from the narrowest type to HttpStatusError. Statuses 500 and 503 match
  // none of the narrower types here and fall to HttpStatusError.
  auto status_of = [&](int code) -> std::string {
    try {
      http.get(s.url() + "/status/" + std::to_string(code));
    } catch (const HttpBadRequest& e) {
      return "bad " + std::to_string(e.status()) + " " + e.body();
    } catch (const HttpUnauthorized& e) {
      return "unauth " + std::to_string(e.status());
    } catch (const HttpNotFound& e) {
      return "notfound " + std::to_string(e.status());
    } catch (const HttpConflict& e) {
      return "conflict " + std::to_string(e.status());
    } catch (const HttpStatusError& e) {
      return "status " + std::to_string(e.status()) + " " + e.body();
    }
    return "ok";
  };
  EXPECT_EQ(status_of(200), "ok");
  EXPECT_EQ(status_of(400), "bad 400 body 400");
  EXPECT_EQ(status_of(401), "unauth 401");
  EXPECT_EQ(status_of(404), "notfound 404");
  EXPECT_EQ(status_of(409), "conflict 409");
  EXPECT_EQ(status_of(500), "status 500 body 500");
  EXPECT_EQ(status_of(503), "status 503 body 503");
}

TEST(HttpClientErrors, RefusedConnectionIsRetriedThenReported) {
  // Nothing listens on a free port, so every connection attempt is refused.
  int port = free_port();
  // The third constructor argument is 3 and gives three attempts, matching the two pauses expected
  // below.
  HttpClient http(1, 1, 3);
  auto t0 = std::chrono::steady_clock::now();
  // After the last refused attempt, the failure is reported as HttpConnectError.
  EXPECT_THROW(http.get("http://127.0.0.1:" + std::to_string(port) + "/"), HttpConnectError);
  auto waited = std::chrono::steady_clock::now() - t0;
  // Two pauses between three attempts.
  EXPECT_GE(waited, std::chrono::milliseconds(250));

  // A server that comes up between attempts is reached.
  std::unique_ptr<LocalServer> late;
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    late = std::make_unique<LocalServer>();
  });
  // The starter is joined before the probe, so late is set and running when it is used.
  starter.join();
  late->svr.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // With one attempt, the probe succeeds only because the server is already up.
  HttpClient probe(1, 1, 1);
  EXPECT_EQ(probe.get(late->url() + "/").status, 200);
}

TEST(HttpClientErrors, SilentPeerTimesOutAndCutBodyFails) {
  // The handler returns an empty string, so the peer accepts the request and never answers.
  RawServer silent([](const std::string&) { return std::string(); }, 5000);
  HttpClient http(1, 1, 1);
  auto t0 = std::chrono::steady_clock::now();
  try {
    http.get(silent.url() + "/");
    FAIL() << "no time-out";
  } catch (const HttpTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("read timed out"), std::string::npos) << e.what();
    // has_response is false because no status line ever arrived.
    EXPECT_FALSE(e.has_response());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));

  RawServer cut([](const std::string&) {
    // The headers announce 100 bytes, but only nine follow, so the body is cut and the error is a
    // TransportError with no response.
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n[{\"uuid\":");
  });
  try {
    http.get(cut.url() + "/");
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_FALSE(e.has_response());
  }
}

// An upload waits for the answer as long as the read time-out, not longer.
TEST(HttpClientErrors, SilentPeerTimesOutAnUpload) {
  RawServer silent([](const std::string&) { return std::string(); }, 5000);
  TempDir dir;
  write_file(dir / "disk.raw", std::string(1000, 'x'));
  HttpUploadRequest req;
  req.url = silent.url() + "/disk.raw";
  req.file = dir / "disk.raw";
  // The 1000 ms read time-out appears in the message as "1.0 s".
  req.read_timeout_ms = 1000;
  auto t0 = std::chrono::steady_clock::now();
  try {
    upload_file(req);
    FAIL() << "no time-out";
  } catch (const HttpTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("read timed out (read timeout=1.0 s)"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST(HttpClientErrors, BodiesBeyondTheLimitAndHeadersWithLineBreaksAreRefused) {
  RawServer big([](const std::string&) {
    // The body is '[' followed by 3 MiB of spaces (3 << 20 = 3145728), which is more than the
    // limit set below.
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[") + std::string(3u << 20, ' ');
  });
  HttpRequest req;
  req.url = big.url() + "/";
  // The limit is 1 MiB (1 << 20 = 1048576). A buffered perform reads past it and throws, and the
  // message names the limit.
  req.max_body_bytes = 1u << 20;
  try {
    http_session().perform(req);
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("the answer is larger than 1 MiB"), std::string::npos) << e.what();
  }
  // Streamed bodies have no such limit.
  size_t streamed = 0;
  // The comma expression adds n to the counter and yields true, which lets the transfer go on.
  req.on_data = [&](const char*, size_t n) { return (streamed += n, true); };
  EXPECT_EQ(http_session().perform(req).status, 200);
  // The streamed count is 3145728 spaces plus the leading '['.
  EXPECT_EQ(streamed, (3u << 20) + 1);

  HttpClient http(1, 1, 1);
  // A header value with CR, LF or both is refused with ValueError before sending, so it cannot
  // split into a second header line.
  for (std::string bad : {"a\r\nX-Injected: 1", "a\nb", "a\rb"}) {
    HttpOptions o;
    o.headers = {{"Authorization", "Bearer " + bad}};
    EXPECT_THROW(http.get(big.url() + "/", o), ValueError) << bad;
  }
}

// Long answers arrive in many pieces and are kept whole, byte for byte,
// whether or not they announce their length.
TEST(HttpClientBodies, LongAnswersAreKeptWhole) {
  std::string body;
  // The body is made of comma-separated multiples, built until it passes 9 MiB plus 12345 bytes.
  // It does not end on a round size, and its varying content lets a byte comparison catch lost or
  // reordered pieces.
  for (size_t i = 0; body.size() < (9u << 20) + 12345; ++i) body += std::to_string(i * 7919) + ",";
  // With announced, the length comes from Content-Length. Without it, the header "Connection:
  // close" is sent instead, so the body ends when the connection closes.
  for (bool announced : {true, false}) {
    RawServer server([&](const std::string&) {
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
             (announced ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : std::string("Connection: close\r\n")) +
             "\r\n" + body;
    });
    HttpRequest req;
    req.url = server.url() + "/";
    HttpResponse resp = http_session().perform(req);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body.size(), body.size()) << announced;
    // The strings are compared inside EXPECT_TRUE, so that a failure does not print 9 MiB of text.
    EXPECT_TRUE(resp.body == body) << announced;
  }
}

TEST(HttpClientBodies, FormJsonQueryAndRedirects) {
  LocalServer s;
  s.svr.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // The echo returns the content type, the raw body and the target with its query, so the test
    // can see what was encoded.
    Json out{{"type", req.get_header_value("Content-Type")}, {"body", req.body}, {"query", req.target}};
    res.set_content(out.dump(), "application/json");
  });
  s.svr.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target?x=1"); });
  s.svr.Get("/target", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.target, "text/plain"); });
  HttpClient http;
  HttpOptions form;
  // In a form, a null value is left out, an empty string stays as "scope=", and the keys keep
  // their order.
  form.form = Json{{"grant_type", "password"}, {"password", nullptr}, {"scope", ""}, {"ttl", "1.5"}};
  auto r = Json::parse(http.post(s.url() + "/echo", form).body);
  EXPECT_EQ(r["type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(r["body"], "grant_type=password&scope=&ttl=1.5");

  HttpOptions json;
  json.json = Json{{"b", 1}, {"a", nullptr}};
  // An array parameter is repeated once per element, giving q=1&q=2.
  json.params = Json{{"q", Json::array({"1", "2"})}};
  r = Json::parse(http.post(s.url() + "/echo", json).body);
  EXPECT_EQ(r["type"], "application/json");
  // In a JSON body the null is kept, unlike in the form above.
  EXPECT_EQ(r["body"], "{\"b\":1,\"a\":null}");
  EXPECT_EQ(r["query"], "/echo?q=1&q=2");

  HttpOptions both;
  both.json = Json::object();
  both.form = Json::object();
  // json and form together are ambiguous and refused with ValueError.
  EXPECT_THROW(http.post(s.url() + "/echo", both), ValueError);

  // The redirect is followed, and the query in Location reaches the target.
  EXPECT_EQ(http.get(s.url() + "/moved").body, "/target?x=1");
}

TEST(HttpDownload, StreamsToTheFileAndKeepsItOnErrors) {
  LocalServer s;
  const size_t size = 8 << 20;
  s.svr.Get("/big", [size](const httplib::Request&, httplib::Response& res) {
    // Each call writes at most 64 KiB, and its first byte is a letter chosen by offset/65536 mod
    // 26, so neighbouring chunks differ.
    res.set_content_provider(size, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
      std::string chunk(std::min<size_t>(length, 65536), 'z');
      chunk[0] = static_cast<char>('a' + (offset / 65536) % 26);
      sink.write(chunk.data(), chunk.size());
      return true;
    });
  });
  s.svr.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  TempDir dir;
  HttpClient http;
  size_t last_total = 0, calls = 0;
  // download creates the missing "sub" directory and reports progress as (done, total); the total
  // is the full size.
  auto n = http.download(s.url() + "/big", dir / "sub" / "big.bin", {}, [&](size_t, size_t total) {
    last_total = total;
    ++calls;
  });
  EXPECT_EQ(n, size);
  EXPECT_EQ(std::filesystem::file_size(dir / "sub" / "big.bin"), size);
  EXPECT_EQ(last_total, size);
  // More than one progress call shows that the 8 MiB arrived in pieces, not in one write.
  EXPECT_GT(calls, 1u);

  testing_support::write_file(dir / "keep.txt", "old");
  try {
    // The 404 raises HttpNotFound carrying the server's body and leaves the existing target
    // untouched.
    http.download(s.url() + "/missing", dir / "keep.txt");
    FAIL() << "no error";
  } catch (const HttpNotFound& e) {
    EXPECT_EQ(e.body(), "no such file");
  }
  EXPECT_EQ(read_file(dir / "keep.txt"), "old");
  // No .part or .tmp file may be left in the directory after either download.
  size_t leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().extension() == ".part" || entry.path().extension() == ".tmp") ++leftovers;
  EXPECT_EQ(leftovers, 0u);
}

TEST(CollectionClient, UnauthorizedCallIsSentTwiceAfterOneLogin) {
  LocalServer s;
  // The count is atomic because the handler runs on the server's threads.
  std::atomic<int> sends{0};
  s.svr.Get("/v1/iam/users/", [&](const httplib::Request& req, httplib::Response& res) {
    ++sends;
    // Only "t2" is accepted, so the first send, made with the lazily obtained "t1", gets a 401.
    if (req.get_header_value("Authorization") != "Bearer t2") {
      res.status = 401;
      res.set_content(R"({"error":"invalid_token"})", "application/json");
      return;
    }
    res.set_content(R"([{"uuid":"x"}])", "application/json");
  });
  auto auth = std::make_shared<FakeAuthenticator>();
  CollectionBaseClient client(s.url(), nullptr, auth);
  EXPECT_EQ(client.filter(USER_COLLECTION), Json::parse(R"([{"uuid":"x"}])"));
  // Two sends and two logins: the lazy login that gave "t1", then one login after the 401 that
  // gave "t2".
  EXPECT_EQ(sends, 2);
  EXPECT_EQ(auth->logins, 2);

  // A second refusal reaches the caller.
  auth->token = "t9";
  // With logins at 8, the login after the 401 gives "t9" again, so the retry is refused too. The
  // error then reaches the caller after exactly one retry.
  auth->logins = 8;
  sends = 0;
  EXPECT_THROW(client.filter(USER_COLLECTION), HttpUnauthorized);
  EXPECT_EQ(sends, 2);
  // Without an authenticator the 401 comes back at once.
  CollectionBaseClient plain(s.url());
  sends = 0;
  EXPECT_THROW(plain.filter(USER_COLLECTION), HttpUnauthorized);
  EXPECT_EQ(sends, 1);
}

TEST(CollectionClient, NonJsonAnswersAndEmptyActions) {
  LocalServer s;
  s.svr.Get("/v1/iam/roles/", [](const httplib::Request&, httplib::Response& res) {
    // An HTML page with status 200 is refused with a ValueError saying the answer is not JSON.
    res.set_content("<html><body>Bad gateway</body></html>", "text/html");
  });
  s.svr.Post(R"(/v1/iam/users/u1/actions/(\w+)/invoke)", [](const httplib::Request&, httplib::Response& res) {
    // Status 204 has no body, so do_action on this route returns null.
    res.status = 204;
  });
  s.svr.Get(R"(/v1/iam/users/u1/actions/peek)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(Json{{"target", req.target}}.dump(), "application/json");
  });
  CollectionBaseClient client(s.url());
  try {
    client.filter(ROLE_COLLECTION);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("is not JSON"), std::string::npos) << e.what();
  }
  // With the fourth argument true, the action goes to the POST route; with false, as below, it
  // goes to the GET route, with the data as query parameters.
  EXPECT_TRUE(client.do_action(USER_COLLECTION, "confirm_email", "u1", true).is_null());
  EXPECT_EQ(client.do_action(USER_COLLECTION, "peek", "u1", false, Json{{"flag", true}, {"n", nullptr}})["target"],
            "/v1/iam/users/u1/actions/peek?flag=True");
  // PATCH is refused with ValueError.
  EXPECT_THROW(client.request("PATCH", s.url() + "/"), ValueError);
}

// Integers beyond 64 bits go out as number tokens with every digit and
// come back the same; a number no double holds is named in the error.
TEST(CollectionClient, BigIntegersTravelAsNumbersAndBadNumbersAreNamed) {
  LocalServer s;
  std::string received;
  s.svr.Post("/v1/vs/values/", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    res.set_content(req.body, "application/json");
  });
  s.svr.Get("/v1/vs/values/", [](const httplib::Request&, httplib::Response& res) {
    // The number 1e999999 does not fit in a double.
    res.set_content(R"([{"uuid": "a", "value": 1e999999}])", "application/json");
  });
  CollectionBaseClient client(s.url());
  // convert_input_multiply parses the key=value strings and keeps integers that are too large for
  // 64 bits.
  Json body = convert_input_multiply({"value=123456789012345678901234567890", "list=[1, -99999999999999999999]"});
  Json answer = client.create(VALUE_COLLECTION, body);
  // The integers go out with every digit, without an exponent or rounding.
  EXPECT_EQ(received, R"({"value":123456789012345678901234567890,"list":[1,-99999999999999999999]})");
  EXPECT_EQ(answer, body);
  EXPECT_EQ(json_text(answer["value"]), "123456789012345678901234567890");
  try {
    client.filter(VALUE_COLLECTION);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // The message gives the status, the content type and the body size: the answer text above is
    // 34 bytes long.
    EXPECT_NE(std::string(e.what()).find("is not JSON (status 200, application/json, 34 bytes): the number '1e999999' is out of range"),
              std::string::npos)
        << e.what();
  }
}

TEST(CollectionClient, EncryptedExchange) {
  LocalServer s;
  std::string key = generate_key();
  const std::string node = "0f0f0f0f-0000-4000-8000-000000000001";
  // The server side uses the same key and node as the client, so each side can decrypt what the
  // other sends.
  Encryptor server_side(key, node);
  s.svr.Post("/v1/ua/agents/", [&](const httplib::Request& req, httplib::Response& res) {
    // The server refuses with 400 unless the client marks the body as encrypted and names the
    // node.
    if (req.get_header_value("Content-Type") != ENCRYPTED_JSON_CONTENT_TYPE ||
        req.get_header_value(NODE_UUID_HEADER) != node) {
      res.status = 400;
      return;
    }
    std::string plain = server_side.decrypt(req.body, base64_decode(req.get_header_value(NONCE_HEADER)));
    Json in = Json::parse(plain);
    auto out = server_side.encrypt(Json{{"echo", in}});
    // The node and nonce headers are copied; set_content sets the content type itself.
    for (const auto& [k, v] : out.headers)
      if (k != "Content-Type") res.set_header(k, v);
    res.set_content(out.body, ENCRYPTED_JSON_CONTENT_TYPE);
  });
  s.svr.Get("/v1/ua/agents/", [](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); });
  // The fourth constructor argument is the Encryptor, used both for sending and for reading
  // answers.
  CollectionBaseClient client(s.url(), nullptr, nullptr, std::make_shared<Encryptor>(key, node));
  EXPECT_EQ(client.create(AGENT_COLLECTION, Json{{"name", "a"}}), (Json{{"echo", {{"name", "a"}}}}));
  try {
    auto got = client.filter(AGENT_COLLECTION);
    FAIL() << "no error " << got.dump();
  } catch (const ValueError& e) {
    // A client that encrypts refuses a plain JSON answer, even a valid one.
    EXPECT_STREQ(e.what(), "Not suitable content type application/json for encrypted response");
  }
}

TEST(EntityHelpers, ConflictHandlingAndNameLookup) {
  LocalServer s;
  std::atomic<int> gets{0};
  // Every create is answered with 409, to test how conflicts are handled.
  s.svr.Post("/v1/iam/roles/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 409;
    res.set_content("dup", "text/plain");
  });
  s.svr.Get("/v1/iam/roles/", [&](const httplib::Request& req, httplib::Response& res) {
    ++gets;
    std::string name = req.get_param_value("name");
    if (name == "one") res.set_content(R"([{"uuid":"u1","name":"one"}])", "application/json");
    else if (name == "two") res.set_content(R"([{"uuid":"a"},{"uuid":"b"}])", "application/json");
    else res.set_content("[]", "application/json");
  });
  CollectionBaseClient client(s.url());
  try {
    // add_entity turns the 409 into an EntityError whose message shows the entity with single
    // quotes and True.
    add_entity(client, ROLE_COLLECTION, Json{{"uuid", "u"}, {"name", "n"}, {"on", true}});
    FAIL() << "no error";
  } catch (const EntityError& e) {
    EXPECT_STREQ(e.what(), "Already exists: {'uuid': 'u', 'name': 'n', 'on': True}");
  }
  // With false as the fourth argument, the HttpConflict reaches the caller unchanged.
  EXPECT_THROW(add_entity(client, ROLE_COLLECTION, Json::object(), false), HttpConflict);
  EXPECT_EQ(get_entity(client, ROLE_COLLECTION, "one")["uuid"], "u1");
  // A lookup by name costs exactly one GET.
  EXPECT_EQ(gets, 1);
  EXPECT_EQ(resolve_entity_uuid(client, ROLE_COLLECTION, "0f0f0f0f00004000800000000000000a"),
            "0f0f0f0f00004000800000000000000a");
  // A value in uuid form is returned as it is, without a request, so the count stays at 1.
  EXPECT_EQ(gets, 1);
  // Two matches and no match both raise EntityError.
  EXPECT_THROW(get_entity(client, ROLE_COLLECTION, "two"), EntityError);
  EXPECT_THROW(get_entity(client, ROLE_COLLECTION, "none"), EntityError);
}
