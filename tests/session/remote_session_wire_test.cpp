// RemoteSession against a fake transport: byte-exact lines it sends and what it makes of the
// device's messages.

#include <random>

#include "base/json.h"
#include "session_fixture.h"
#include "session/steady_clock.h"

namespace koc::session {
namespace {

using namespace koc::test;
using namespace std::chrono_literals;

// Pins the exact lines RemoteSession writes and its reaction to what a device sends, using a fake
// transport. A test brings the session to a chosen stage: connectTo ends with AUTH written, and
// authenticate goes on to an accepted AUTH_OK. It then injects lines and reads the log, the
// recorded writes and the session's getters. Injected lines are handled before injectLine returns,
// so their effects are checked at once, while input events leave later and need waitForSent. Tests
// that loop over connection cases disconnect and clear the log first, so that nothing carries
// over.
class SessionWire : public FakeSessionTest {};

TEST_F(SessionWire, AuthBodyIsByteExact) {
    ASSERT_EQ(connectTo(kServerInfo), 0);
    // The comparison covers the whole line, so the order of the keys counts as well as their
    // values. There is no "codec" key here because HEVC has not been asked for.
    const std::string expected =
        R"(AUTH|{"code":"K7PX3M9Q","multiDisplay":1,"multiStream":1,"clientPlatform":"windows",)"
        R"("clientDeviceType":"windows_ko_client","clientApp":"sarveth_windows","cursorStyle":1,"sessionEnd":1,)"
        R"("tcpAudio":1,"tcpMux":1,"clipText":1,"clipTextMax":4194304,"versionNegotiation":1,"clientVersion":"1.6.1",)"
        R"("minServerVersion":"1.2.0","recommendedServerVersion":"1.3.0"})"
        "\n";
    EXPECT_EQ(transport.sentOfType("AUTH"), std::vector<std::string>{expected});
    session.setPreferHevc(true);
    session.setPairingCode("a\"b");
    // The first 38 characters reach just past the two parts that changed: the quote in the code is
    // escaped, and "codec" now stands between the code and "multiDisplay".
    EXPECT_EQ(session.authBody().substr(0, 38), R"({"code":"a\"b","codec":"hevc","multiDi)");
}

TEST_F(SessionWire, SendersAreByteExact) {
    ASSERT_EQ(connectTo(kServerInfo), 0);
    // Removes the AUTH line that connecting wrote, so that the list compared below holds nothing
    // but the calls that follow.
    transport.clearSent();
    EXPECT_FALSE(session.sendIfAuthenticated("SELECT_DISPLAY", "{}"));  // before AUTH_OK
    // A request id of 0 writes nothing, so the expected list starts with id 7. Stream 0 is left
    // implicit; the "stream" key appears only for the second request, on stream 1.
    session.requestKeyFrame(0, 0);
    session.requestKeyFrame(7, 0);
    session.requestKeyFrame(7, 1);
    // The attempt id is the largest 64-bit value. It is sent as a string because a reader that
    // keeps JSON numbers as doubles would round it. The next call inverts all six flags, so two
    // neighbouring flags written in the wrong order would show up.
    session.sendUdpEnableRequest(-1, 18446744073709551615ull, true, false, true, false, true, false, 0);
    session.sendUdpEnableRequest(12, 3, false, true, false, true, false, true, 1);
    EXPECT_EQ(transport.sent(), (std::vector<std::string>{
                                    "IDRREQ|{\"requestId\":\"7\"}\n",
                                    "IDRREQ|{\"requestId\":\"7\",\"stream\":1}\n",
                                    "UDP_ENABLE_REQ|{\"probeRttMs\":-1,\"attemptId\":\"18446744073709551615\","
                                    "\"shortFecTail\":1,\"fecBlocks\":0,\"audioRed\":1,\"frameRepair\":0,"
                                    "\"recoveryStatus\":1,\"mediaCommit\":0}\n",
                                    "UDP_ENABLE_REQ|{\"probeRttMs\":12,\"attemptId\":\"3\",\"shortFecTail\":0,"
                                    "\"fecBlocks\":1,\"audioRed\":0,\"frameRepair\":1,\"recoveryStatus\":0,"
                                    "\"mediaCommit\":1,\"stream\":1}\n",
                                }));
}

TEST_F(SessionWire, AuthOkIsCheckedAgainstServerInfo) {
    // Has no version fields, which marks the device as legacy: its AUTH_OK is then accepted
    // without them.
    const std::string legacyInfo = R"({"name":"old","clipText":1,"clipTextMax":65536})";
    const std::string fields = kVersionFields;
    struct Case {
        const char* what;
        std::string serverInfo;
        std::string authOk;
        bool passedOn;
        const char* gateReason;  // VERSION_GATE reason, or "" for none
        bool hevc;
        std::uint32_t clipLimit;
    };
    // The clipboard limit is the smallest of the client's 4194304, the size in SERVER_INFO and the
    // size in AUTH_OK: 10000000 comes down to 65536, and the legacy device's 100 stands. An
    // AUTH_OK without clipText gives 0 even though SERVER_INFO offered it. The last two cases are
    // refused because AUTH_OK disagrees with SERVER_INFO, or because its status "compatible"
    // contradicts its own reason.
    const Case cases[] = {
        {"compatible", kServerInfo, kAuthOk, true, "", false, 65536},
        {"hevc chosen", kServerInfo,
         R"({"codec":"hevc",)" + fields + R"(,"versionStatus":"compatible","versionReason":"none"})", true, "", true, 0},
        {"device limit above ours and its announced one", kServerInfo,
         R"({"clipText":1,"clipTextMax":10000000,)" + fields + R"(,"versionStatus":"compatible","versionReason":"none"})",
         true, "", false, 65536},
        {"legacy device", legacyInfo, R"({"codec":"h264","clipText":1,"clipTextMax":100})", true, "", false, 100},
        {"server version differs by one character", kServerInfo,
         R"({"versionNegotiation":1,"serverVersion":"1.3.1","minClientVersion":"1.0.0","recommendedClientVersion":"1.6.1","versionStatus":"compatible","versionReason":"none"})",
         false, "serverMetadataMismatch", false, 0},
        {"contradicting statement", kServerInfo,
         "{" + fields + R"(,"versionStatus":"compatible","versionReason":"belowRecommendation"})", false,
         "serverMetadataMismatch", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session.disconnect();
        log.clear();
        ASSERT_EQ(connectTo(c.serverInfo), 0);
        transport.injectLine("AUTH_OK", c.authOk);
        EXPECT_EQ(log.ofType("AUTH_OK").size(), c.passedOn ? 1u : 0u);
        EXPECT_EQ(session.isAuthenticated(), c.passedOn);
        const auto gates = log.ofType("VERSION_GATE");
        if (*c.gateReason) {
            ASSERT_EQ(gates.size(), 1u);
            EXPECT_EQ(gates[0].payload, std::string(R"({"level":"rejected","reason":")") + c.gateReason + "\"}");
            // The status is kept in the session as well as reported, so a caller that missed the
            // VERSION_GATE message can still learn why the attempt ended.
            EXPECT_EQ(session.gateResult().status, kVersionStatusInvalidServerMetadata);
        } else {
            EXPECT_TRUE(gates.empty());
        }
        EXPECT_EQ(session.hevcActive(), c.hevc);
        EXPECT_EQ(session.clipTextLimit(), c.clipLimit);
        // A second AUTH_OK is dropped.
        transport.injectLine("AUTH_OK", c.authOk);
        EXPECT_EQ(log.ofType("AUTH_OK").size(), c.passedOn ? 1u : 0u);
    }
}

TEST_F(SessionWire, AuthOkBeforeAuthIsDropped) {
    // Connects the transport directly and not through the session, so no AUTH has been written. An
    // AUTH_OK that answers nothing must not authenticate the session.
    transport.connect("x", 1);
    transport.injectLine("AUTH_OK", kAuthOk);
    EXPECT_TRUE(log.ofType("AUTH_OK").empty());
    EXPECT_FALSE(session.isAuthenticated());
}

TEST_F(SessionWire, ErrorsEndTheAttemptBeforeAuthAndOnlyFatalCodesAfter) {
    struct Case {
        bool authenticated;
        const char* body;
        bool ends;
    };
    // Once authenticated, only 401, 403 and 426 end the session, and the code counts even when it
    // comes as the string "403". A body without a code is not fatal. Before AUTH_OK even a 500
    // ends the attempt, as no session exists yet that could carry on.
    const Case cases[] = {
        {true, R"({"code":500})", false}, {true, R"({"code":"403"})", true}, {true, R"({"code":401})", true},
        {true, R"({"code":426})", true},  {false, R"({"code":500})", true},  {true, R"({})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        session.disconnect();
        log.clear();
        if (c.authenticated) {
            authenticate();
        } else {
            ASSERT_EQ(connectTo(kServerInfo), 0);
        }
        transport.injectLine("ERROR", c.body);
        // The owner is told of the error in both situations, whether or not it ends the session.
        EXPECT_EQ(log.ofType("ERROR").size(), 1u);
        EXPECT_EQ(session.isAuthenticated(), c.authenticated && !c.ends);
        // An ended attempt ignores a late AUTH_OK.
        transport.injectLine("AUTH_OK", kAuthOk);
        EXPECT_EQ(session.isAuthenticated(), c.authenticated && !c.ends);
    }
}

TEST_F(SessionWire, MessagesPassedOnOrDropped) {
    authenticate();
    struct Case {
        const char* type;
        const char* body;
        bool passedOn;
    };
    // A cursor style is checked against the known names, so "wait" and a missing style are
    // dropped. The other types are passed on without judging their body: SCREEN_SHARE_STATUS gets
    // through even when it is not JSON.
    const Case cases[] = {
        {"CURSOR_STYLE", R"({"style":"hand"})", true},  {"CURSOR_STYLE", R"({"style":"wait"})", false},
        {"CURSOR_STYLE", R"({})", false},               {"SESSION_ENDED", "{}", true},
        {"SCREEN_SHARE_STATUS", "not json", true},      {"PONG", "{}", true},
        {"DISPLAY_CHANGED", R"({"ok":false})", true},
    };
    for (const auto& c : cases) {
        log.clear();
        transport.injectLine(c.type, c.body);
        EXPECT_EQ(log.ofType(c.type).size(), c.passedOn ? 1u : 0u) << c.type << " " << c.body;
    }
    session.disconnect();
    log.clear();
    // The same messages that were passed on above must be dropped at this stage, since a device
    // has no say over the cursor or the session's end until it has accepted the client.
    ASSERT_EQ(connectTo(kServerInfo), 0);  // before AUTH_OK
    transport.injectLine("CURSOR_STYLE", R"({"style":"hand"})");
    transport.injectLine("SESSION_ENDED", "{}");
    EXPECT_TRUE(log.ofType("CURSOR_STYLE").empty());
    EXPECT_TRUE(log.ofType("SESSION_ENDED").empty());
}

TEST_F(SessionWire, DisplayChangesAreRangeChecked) {
    authenticate();
    struct Case {
        const char* body;
        bool taken;
    };
    // 4294969216 is 2^32 + 1920, so it has to be checked as a 64-bit number before it is narrowed.
    // In the last case "ok" is a string and not the boolean true, so the change does not count as
    // confirmed.
    const Case cases[] = {
        {R"({"ok":true,"id":2,"width":2560,"height":1440})", true},
        {R"({"ok":true,"id":2,"width":0,"height":1440})", false},
        {R"({"ok":true,"id":2,"width":-1920,"height":1080})", false},
        {R"({"ok":true,"id":2,"width":4294969216,"height":1080})", false},  // would truncate to 1920
        {R"({"ok":true,"id":-1,"width":800,"height":600})", false},
        {R"({"ok":"yes","id":2,"width":800,"height":600})", false},
    };
    for (const auto& c : cases) {
        // Sets a known display before each case. A refused change must leave both the width and
        // the id of this one in place, which shows that a bad message is not applied in part.
        transport.injectLine("DISPLAY_CHANGED", R"({"ok":true,"id":1,"width":1024,"height":768})");
        transport.injectLine("DISPLAY_CHANGED", c.body);
        const ServerInfo info = session.serverInfo();
        EXPECT_EQ(info.width, c.taken ? 2560 : 1024) << c.body;
        EXPECT_EQ(info.currentDisplayId, c.taken ? 2 : 1) << c.body;
    }
}

TEST_F(SessionWire, PongSmoothsTheRoundTrip) {
    authenticate();
    EXPECT_EQ(session.srttMs(), -1);
    // The first sample is taken as it is, with nothing to average against. The tolerance of 2 ms
    // covers the time that passes between building the line and handling it.
    transport.injectLine("PONG", "{\"ts\":" + std::to_string(steadyNowMs() - 20) + "}");
    EXPECT_NEAR(session.srttMs(), 20, 2);
    transport.injectLine("PONG", "{\"ts\":" + std::to_string(steadyNowMs() - 40) + "}");
    EXPECT_NEAR(session.srttMs(), 26, 2);  // (3*40 + 7*20 + 5) / 10
    const auto before = session.srttMs();
    // A timestamp in the future would give a negative round trip, and a PONG without one gives no
    // sample at all. Neither may move the average.
    transport.injectLine("PONG", "{\"ts\":" + std::to_string(steadyNowMs() + 100000) + "}");  // from the future
    transport.injectLine("PONG", "{}");
    EXPECT_EQ(session.srttMs(), before);
}

TEST_F(SessionWire, LaterServerInfoReplacesOnlyTheDisplays) {
    const std::string displays =
        R"("displays":[{"id":0,"width":1920,"height":1080,"primary":true},{"id":1,"name":"side","width":1280,"height":1024,"x":1920}],"targetDisplayId":1)";
    authenticate();
    // The new name comes in the same message as the displays, but the session keeps "dev" from the
    // SERVER_INFO it connected with. The target display becomes the current one because it is part
    // of the list.
    transport.injectLine("SERVER_INFO", R"({"name":"renamed",)" + displays + "}");
    const ServerInfo info = session.serverInfo();
    EXPECT_EQ(info.name, "dev");
    ASSERT_EQ(info.displays.size(), 2u);
    EXPECT_EQ(info.displays[1].name, "side");
    EXPECT_EQ(info.displays[1].x, 1920);
    EXPECT_EQ(info.currentDisplayId, 1);
    EXPECT_EQ(log.ofType("SERVER_INFO").size(), 1u);
}

TEST_F(SessionWire, InputLeavesInOrderOnlyWhileAuthenticated) {
    ASSERT_EQ(connectTo(kServerInfo), 0);
    session.sendKey(30, true);  // not authenticated yet: discarded, never written
    EXPECT_FALSE(transport.waitForSent("KPRESS", 1, 200ms));
    session.disconnect();  // whatever is still queued belongs to the old epoch
    authenticate();
    session.sendMouseMove(1, 1);
    session.sendMouseMove(2, 2);
    session.sendMouseButton(2, 2, 1, true);
    session.sendMouseButton(2, 2, 1, false, 1);
    session.sendText("hi");
    session.sendKey(30, false);
    // The key release was queued last, so everything before it has been written once it shows up.
    ASSERT_TRUE(transport.waitForSent("KREL", 1, 10s));
    auto sent = transport.sent();
    // At least five lines are needed for the end() - 4 and size() - 5 below. There are five if the
    // two moves merged and six if both were written, which is why the lines are counted from the
    // end.
    ASSERT_GE(sent.size(), 5u);
    // Moves may merge, but the last position wins and everything keeps its order.
    std::vector<std::string> tail(sent.end() - 4, sent.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"MCLICK|{\"x\":2,\"y\":2,\"button\":1,\"action\":0}\n",
                                              "MCLICK|{\"x\":2,\"y\":2,\"button\":1,\"action\":1,\"s\":1}\n",
                                              "KEYTEXT|{\"text\":\"hi\"}\n", "KREL|{\"keyCode\":30}\n"}));
    EXPECT_EQ(sent[sent.size() - 5], "MMOVE|{\"x\":2,\"y\":2}\n");
}

TEST_F(SessionWire, LostConnectionEndsTheSessionAndResetsInput) {
    authenticate();
    transport.lose();
    EXPECT_FALSE(session.isAuthenticated());
    const auto states = log.states();
    ASSERT_FALSE(states.empty());
    // The loss reaches the owner as a state change with its text, and the session has already
    // dropped its authenticated state, so the key sent next is discarded.
    EXPECT_EQ(states.back(), std::make_pair(ConnState::Lost, std::string("TCP disconnected")));
    session.sendKey(1, true);
    EXPECT_FALSE(transport.waitForSent("KPRESS", 1, 100ms));
}

TEST_F(SessionWire, DisconnectDuringTheServerInfoWaitReturnsAtOnce) {
    // The fake device now sends nothing after the connection, so connect stays in its wait for
    // SERVER_INFO until the other thread disconnects.
    transport.bytesOnConnect.clear();
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        session.disconnect();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(session.connect("device", 1), -2);
    stopper.join();
    // connect also returns -2 when that wait runs out, so the result alone proves little. The
    // short time and the missing VERSION_GATE message show that the disconnect ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(log.ofType("VERSION_GATE").empty());
}

// Bodies built from the keys each handler reads, with values of every wrong kind, mixed with
// unstructured soup; incoming clipboard text comes as whole transfers (BEGIN, CHUNK, END under
// one id) so that hostile sizes and chunks reach the end of a transfer. The session must keep
// every value it records in range, pass on no cursor style or clipboard text it should have
// refused, and still handle valid messages afterwards.
TEST_F(SessionWire, HostileBodiesNeverBreakTheHandler) {
    authenticate();
    // The values are raw JSON tokens pasted into a body as they stand, so strings carry their own
    // quotes and a value may have the wrong type.
    struct Key {
        const char* name;
        std::vector<const char*> values;
    };
    using Keys = std::vector<Key>;
    const Key clipId{"id", {R"("1")", R"("2")", R"("01")", R"("")", "1"}};
    const Key displayId{"id", {"1", "2", "-1", R"("1")"}};
    const Key width{"width", {"1920", "1080", "0", "-9", "4294969216", "1.5"}};
    const Key height{"height", width.values};
    // Values repeat to make them more likely. Sizes 1 and 2 take four of the seven places, and
    // offset 0 three of four in the chunk below, so that enough transfers get as far as END with
    // bytes to judge.
    const Keys clipBegin{clipId, {"size", {"1", "2", "1", "2", "0", "-9", "4194305"}}};
    const Keys clipChunk{clipId,
                         {"offset", {"0", "0", "0", "-9"}},
                         {"data", {R"("YQ==")", R"("YWE=")", R"("/w==")", R"("wIA=")", R"("YQ")"}}};  // a, aa, FF, C0 80
    const Keys clipEnd{clipId};
    const char* transferIds[] = {R"("1")", R"("2")", R"("3")"};
    // The error codes listed leave out 401, 403 and 426, because those would rightly end the
    // session, whereas inject requires it to stay authenticated. The faulty display lists pair a
    // valid entry with a bad one, so accepting them in part would show up.
    const std::vector<std::pair<const char*, Keys>> types = {
        {"SERVER_INFO",
         {{"name", {R"("renamed")", R"("a\u0000b")"}},
          width,
          height,
          {"displays",
           {R"([{"id":0,"width":800,"height":600},{"id":1,"width":640,"height":480}])",
            R"([{"id":0,"width":800,"height":600},{"id":1,"width":99999999999,"height":600}])",
            R"([{"id":0,"width":800,"height":600},{"id":-1,"width":640,"height":480}])", "[]", "{}"}},
          {"targetDisplayId", {"1", "-9"}}}},
        {"AUTH_OK", {{"codec", {R"("hevc")"}}}},
        {"ERROR", {{"code", {"500", "-9", R"("x")"}}}},
        {"CLIPTEXT_BEGIN", clipBegin},
        {"CLIPTEXT_CHUNK", clipChunk},
        {"CLIPTEXT_END", clipEnd},
        {"CLIPTEXT_CANCEL", {clipId}},
        {"CLIPTEXT_ACK", {clipId, {"state", {R"("ready")", R"("applied")", R"("error")"}}}},
        {"PONG", {{"ts", {"1", "-9", "99999999999999999999"}}}},
        {"DISPLAY_CHANGED", {{"ok", {"true", "true", "false"}}, displayId, width, height}},
        {"CURSOR_STYLE", {{"style", {R"("hand")", R"("wait")", R"("")", R"("reset")"}}}},
        {"SESSION_ENDED", {}},
    };
    // Includes an escaped NUL, a byte that is not UTF-8 and a number too large for 64 bits,
    // alongside plain values of the wrong type.
    const char* noise[] = {"null", "[]", "{}", R"("\u0000")", "\"\xff\"", "99999999999999999999", "true"};
    const char* soup[] = {"{", "}", "[", "]", "\"id\":", "\"size\":", "\"ts\":", "\"width\":", "1", "-9",
                          "99999999999999999999", "\"", "\\u0000", "\xff", ",", ":", "\"displays\":", "true", "null"};
    // The fixed seed gives the same sequence on each run, so a failing body comes up again.
    std::mt19937 rng(7);
    // An object of some of `keys`, each with one of its values or a value of the wrong kind;
    // `id`, when given, stands for every "id" value.
    auto objectOf = [&](const Keys& keys, const char* id) {
        std::string body;
        for (const Key& key : keys) {
            // Leaves out about one key in eight. A similar share is replaced by noise further
            // down, after the id has been set, so even a transfer's shared id can turn out wrong.
            if (rng() % 8 == 0) continue;
            const char* value = key.values[rng() % key.values.size()];
            if (id && std::string_view(key.name) == "id") value = id;
            if (rng() % 8 == 0) value = noise[rng() % std::size(noise)];
            body += std::string(body.empty() ? "{" : ",") + "\"" + key.name + "\":" + value;
        }
        return body.empty() ? std::string("{}") : body + "}";
    };
    // The session's own screen has no id, so the caller passes 0 for it; for displays the id must
    // not be negative either.
    auto usable = [](std::int64_t id, std::int64_t w, std::int64_t h) {
        return id >= 0 && isUsableScreenSide(w) && isUsableScreenSide(h);
    };
    auto inject = [&](const char* type, const std::string& body) {
        transport.injectLine(type, body);
        // Adds the type and body to any failure below, as the assertions themselves would not say
        // which of thousands of messages caused it.
        SCOPED_TRACE(std::string(type) + " " + body);
        ASSERT_TRUE(session.isAuthenticated());
        const ServerInfo info = session.serverInfo();
        ASSERT_EQ(info.name, "dev");
        ASSERT_TRUE(usable(0, info.width, info.height)) << info.width << "x" << info.height;
        ASSERT_GE(info.currentDisplayId, -1);
        for (const auto& d : info.displays) ASSERT_TRUE(usable(d.id, d.width, d.height));
        // A "ts" of 1 would turn the whole reading of the steady clock into a round trip. Values
        // of an hour or more must therefore have been refused, and -1 still stands for no sample.
        const std::int32_t srtt = session.srttMs();
        ASSERT_TRUE(srtt == -1 || (srtt >= 0 && srtt < 3600000)) << srtt;
    };

    // A failed ASSERT inside inject leaves only that lambda, so the loop has to look at
    // HasFatalFailure to stop.
    for (int i = 0; i < 3000 && !HasFatalFailure(); ++i) {
        const auto& [type, keys] = types[rng() % types.size()];
        // Six of the 3000 rounds, at 0, 500 and so on up to 2500, send arrays nested 300 deep,
        // which a parser that recurses without a limit would follow all the way down.
        if (i % 500 == 0) {
            inject(type, std::string(300, '[') + std::string(300, ']'));
        } else if (rng() % 4 == 0) {
            // About a quarter of the other rounds join up to 11 fragments, so most of these bodies
            // are not JSON at all, and some are empty.
            std::string body;
            for (int k = rng() % 12; k > 0; --k) body += soup[rng() % std::size(soup)];
            inject(type, body);
        } else if (std::string_view(type) == "CLIPTEXT_BEGIN") {
            // One id is shared by the three lines; with ids drawn separately, few transfers would
            // reach END.
            const char* id = transferIds[rng() % std::size(transferIds)];
            inject("CLIPTEXT_BEGIN", objectOf(clipBegin, id));
            inject("CLIPTEXT_CHUNK", objectOf(clipChunk, id));
            inject("CLIPTEXT_END", objectOf(clipEnd, id));
        } else {
            inject(type, objectOf(keys, nullptr));
        }
    }
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& m : log.ofType("CURSOR_STYLE")) {
        const auto style = jsonString(m.payload, "style");
        EXPECT_TRUE(style == "hand" || style == "reset") << m.payload;
    }
    for (const auto& m : log.ofType("CLIPTEXT_COMPLETE")) {
        const auto text = jsonString(m.payload, "text");
        ASSERT_TRUE(text.has_value()) << m.payload;
        // The longest decodable chunk in the table holds 2 bytes, so a longer text would mean that
        // bytes from separate transfers had been joined. FF and C0 80 are not valid UTF-8 and must
        // not appear here.
        EXPECT_TRUE(isValidUtf8(*text) && text->size() <= 2) << m.payload;
    }

    // Valid messages are still handled.
    log.clear();
    transport.clearSent();
    // Starts the check that the session still works: a display, a cursor style, a clipboard
    // transfer, a PONG and a key are each handled as in a fresh session.
    transport.injectLine("DISPLAY_CHANGED", R"({"ok":true,"id":3,"width":2560,"height":1440})");
    EXPECT_EQ(session.serverInfo().currentDisplayId, 3);
    EXPECT_EQ(session.serverInfo().width, 2560);
    transport.injectLine("CURSOR_STYLE", R"({"style":"text"})");
    EXPECT_EQ(log.ofType("CURSOR_STYLE").size(), 1u);
    // Id 77 is not among the ids used above, so a transfer left open by the random rounds cannot
    // be mistaken for this one.
    transport.injectLine("CLIPTEXT_BEGIN", R"({"id":"77","size":2})");
    transport.injectLine("CLIPTEXT_CHUNK", R"({"id":"77","offset":0,"data":")" + encodeBase64("ok") + "\"}");
    transport.injectLine("CLIPTEXT_END", R"({"id":"77"})");
    EXPECT_EQ(transport.sentOfType("CLIPTEXT_ACK"),
              std::vector<std::string>{"CLIPTEXT_ACK|{\"id\":\"77\",\"state\":\"ready\"}\n"});
    const auto complete = log.ofType("CLIPTEXT_COMPLETE");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].payload, R"({"id":"77","text":"ok"})");
    const std::int32_t before = session.srttMs();
    transport.injectLine("PONG", "{\"ts\":" + std::to_string(steadyNowMs() - 20) + "}");
    // The random rounds may or may not have left a sample, so both outcomes are covered: without
    // one the new 20 ms stands alone, and with one it is blended in. From 100, for example, the
    // result is (60 + 700 + 5) / 10 = 76.
    EXPECT_NEAR(session.srttMs(), before < 0 ? 20 : (3 * 20 + 7 * before + 5) / 10, 2);
    session.sendKey(30, true);
    EXPECT_TRUE(transport.waitForSent("KPRESS", 1, 10s));
}

}  // namespace
}  // namespace koc::session
