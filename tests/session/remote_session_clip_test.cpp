// Clipboard text through RemoteSession against a fake device: byte-exact lines both ways and
// every outcome word.

#include "session_fixture.h"
#include "base/json.h"

namespace koc::session {
namespace {

using namespace koc::test;
using namespace std::chrono_literals;

// Sends clipboard text through a RemoteSession in both directions, with a fake transport in the
// device's place. For outgoing text a test posts it, lets the responder acknowledge BEGIN and END,
// and then compares the lines written and the logged CLIPTEXT_RESULT. For incoming text it injects
// the device's lines and checks the acknowledgements written and whether CLIPTEXT_COMPLETE
// appears. Tests authenticate first, and the responder has to be installed before the post it
// should answer, because a post waits for "ready" before its data goes out.
class SessionClip : public FakeSessionTest {
protected:
    // A device that acknowledges BEGIN with "ready" and END with `endState`.
    void answerLikeADevice(std::string endState = "applied") {
        // endState is captured by value because the responder runs after answerLikeADevice has
        // returned. CHUNK lines get no answer, so a transfer sees just two acknowledgements: one
        // for BEGIN and one for END.
        transport.setResponder([this, endState](const std::string& line) {
            const auto bar = line.find('|');
            const std::string type = line.substr(0, bar);
            // Drops the type, the bar and the final newline. For "CLIPTEXT_END|{"id":"41"}\n" the
            // bar is at 12 and the size is 25, so 25 - 12 - 2 = 11 characters remain, which is the
            // JSON object.
            const std::string body = line.substr(bar + 1, line.size() - bar - 2);
            const std::string id = jsonString(body, "id").value_or("");
            if (type == "CLIPTEXT_BEGIN")
                transport.injectLine("CLIPTEXT_ACK", R"({"id":")" + id + R"(","state":"ready"})");
            if (type == "CLIPTEXT_END")
                transport.injectLine("CLIPTEXT_ACK", R"({"id":")" + id + R"(","state":")" + endState + "\"}");
        });
    }
    // Results are logged from another thread, so this waits until index + 1 of them exist before
    // reading. If the wait fails, the caller gets an empty message and its comparisons fail,
    // instead of an index past the end.
    ProtocolMessage result(std::size_t index = 0) {
        EXPECT_TRUE(log.waitFor("CLIPTEXT_RESULT", index + 1));
        const auto results = log.ofType("CLIPTEXT_RESULT");
        return results.size() > index ? results[index] : ProtocolMessage{};
    }
};

TEST_F(SessionClip, ChunkedTransferIsByteExact) {
    authenticate();
    answerLikeADevice();
    // One byte more than a full 16384-byte chunk, so the text needs a second chunk at offset 16384
    // that holds a single "a", which is YQ== in base64.
    const std::string text(16385, 'a');
    const auto generation = session.postClipText(text, "41");
    EXPECT_EQ(result().payload, "{\"id\":\"41\",\"generation\":" + std::to_string(generation) +
                                    ",\"state\":\"applied\",\"reason\":\"writeFailed\"}");
    const auto sent = transport.sent();
    // An ASSERT, because the indexed reads below need all four lines: BEGIN, two chunks and END.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], "CLIPTEXT_BEGIN|{\"id\":\"41\",\"size\":16385}\n");
    EXPECT_EQ(sent[1], "CLIPTEXT_CHUNK|{\"id\":\"41\",\"offset\":0,\"data\":\"" + encodeBase64(text.substr(0, 16384)) +
                           "\"}\n");
    EXPECT_EQ(sent[2], "CLIPTEXT_CHUNK|{\"id\":\"41\",\"offset\":16384,\"data\":\"YQ==\"}\n");
    EXPECT_EQ(sent[3], "CLIPTEXT_END|{\"id\":\"41\"}\n");
}

TEST_F(SessionClip, OutcomesWithoutAnyLineOnTheWire) {
    authenticate();
    struct Case {
        std::string text;
        const char* reason;
    };
    // The two sizes are one byte above 65536, the limit agreed with this device, and one byte
    // above 4194304, the limit the client announces in AUTH. The other two are not UTF-8: 0x80 is
    // a continuation byte with no lead byte, and ED A0 80 would encode the surrogate U+D800.
    const Case cases[] = {
        {std::string(65537, 'b'), "tooLarge"},  // above the negotiated 65536
        {std::string(4194305, 'c'), "tooLarge"},
        {"bad \x80 byte", "invalidData"},
        {"\xED\xA0\x80", "invalidData"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        session.postClipText(cases[i].text, std::to_string(i + 1));
        // The log keeps the results of earlier rounds, so round i has to read result i. Waiting
        // for it also keeps the next post from superseding this one.
        const auto r = result(i);
        EXPECT_EQ(jsonString(r.payload, "state"), std::optional<std::string>("error"));
        EXPECT_EQ(jsonString(r.payload, "reason"), std::optional<std::string>(cases[i].reason));
    }
    EXPECT_TRUE(transport.sent().empty());
}

// Empty text is still a complete transfer: BEGIN announces size 0, no chunk follows, and END is
// acknowledged as applied, which lets a user clear the device's clipboard.
TEST_F(SessionClip, EmptyTextSendsBeginAndEndOnly) {
    authenticate();
    answerLikeADevice();
    session.postClipText("", "5");
    EXPECT_EQ(jsonString(result().payload, "state"), std::optional<std::string>("applied"));
    EXPECT_EQ(transport.sent(), (std::vector<std::string>{"CLIPTEXT_BEGIN|{\"id\":\"5\",\"size\":0}\n",
                                                          "CLIPTEXT_END|{\"id\":\"5\"}\n"}));
}

TEST_F(SessionClip, DeviceErrorReasonIsReportedQuoted) {
    authenticate();
    // Refuses the text at BEGIN with a reason that contains quotes. The session has to escape them
    // again when it builds its result, or the payload would stop being valid JSON and jsonString
    // could not return the reason. A refused transfer is also closed with a CANCEL.
    transport.setResponder([this](const std::string& line) {
        if (line.rfind("CLIPTEXT_BEGIN|", 0) == 0)
            transport.injectLine("CLIPTEXT_ACK", R"({"id":"6","state":"error","reason":"bad \"one\""})");
    });
    session.postClipText("x", "6");
    EXPECT_EQ(jsonString(result().payload, "reason"), std::optional<std::string>("bad \"one\""));
    EXPECT_EQ(transport.sentOfType("CLIPTEXT_CANCEL"), std::vector<std::string>{"CLIPTEXT_CANCEL|{\"id\":\"6\"}\n"});
}

TEST_F(SessionClip, ANewerTextSupersedesOneWaitingForItsAcknowledgement) {
    authenticate();
    session.postClipText("first", "1");  // the device never answers this one
    // The first text must be on the wire before the second is posted; otherwise it might be
    // replaced while still queued, and no CANCEL would be due. The responder is installed after
    // this wait, so it answers the second text and leaves the first unacknowledged.
    ASSERT_TRUE(transport.waitForSent("CLIPTEXT_BEGIN", 1, 10s));
    answerLikeADevice();
    session.postClipText("second", "2");
    const auto first = result(0);
    EXPECT_EQ(jsonString(first.payload, "id"), std::optional<std::string>("1"));
    EXPECT_EQ(jsonString(first.payload, "reason"), std::optional<std::string>("cancelled"));
    const auto second = result(1);
    EXPECT_EQ(jsonString(second.payload, "id"), std::optional<std::string>("2"));
    EXPECT_EQ(jsonString(second.payload, "state"), std::optional<std::string>("applied"));
    EXPECT_EQ(transport.sentOfType("CLIPTEXT_CANCEL"), std::vector<std::string>{"CLIPTEXT_CANCEL|{\"id\":\"1\"}\n"});
}

// Switching clipboard sync off ends both directions at once: the outgoing text waiting for
// its acknowledgement stops as "unsupported" (not a later "timeout"), and the device's
// half-sent text is dropped and answered, so none of it is applied afterwards.
TEST_F(SessionClip, SwitchingSyncOffEndsTransfersInFlightBothWays) {
    authenticate();
    session.postClipText("outgoing", "11");  // the device never acknowledges its BEGIN
    ASSERT_TRUE(transport.waitForSent("CLIPTEXT_BEGIN", 1, 10s));
    // Opens an incoming transfer of 4 bytes and delivers 2, so that one transfer is unfinished in
    // each direction when sync is switched off.
    transport.injectLine("CLIPTEXT_BEGIN", R"({"id":"80","size":4})");
    transport.injectLine("CLIPTEXT_CHUNK", R"({"id":"80","offset":0,"data":")" + encodeBase64("ab") + "\"}");

    session.setClipTextReceiveEnabled(false);

    const auto outgoing = result();
    EXPECT_EQ(jsonString(outgoing.payload, "id"), std::optional<std::string>("11"));
    EXPECT_EQ(jsonString(outgoing.payload, "reason"), std::optional<std::string>("unsupported"));
    EXPECT_EQ(transport.sentOfType("CLIPTEXT_CANCEL"), std::vector<std::string>{"CLIPTEXT_CANCEL|{\"id\":\"11\"}\n"});
    EXPECT_EQ(transport.sentOfType("CLIPTEXT_ACK").back(),
              "CLIPTEXT_ACK|{\"id\":\"80\",\"state\":\"error\",\"reason\":\"unsupported\"}\n");
    // These 2 bytes and the END would complete the 4 announced earlier if the session had kept its
    // half. No CLIPTEXT_COMPLETE may come of them.
    transport.injectLine("CLIPTEXT_CHUNK", R"({"id":"80","offset":2,"data":")" + encodeBase64("cd") + "\"}");
    transport.injectLine("CLIPTEXT_END", R"({"id":"80"})");
    EXPECT_TRUE(log.ofType("CLIPTEXT_COMPLETE").empty());
}

TEST_F(SessionClip, LegacyDevicesGetOneClipsetLine) {
    const std::string legacyInfo = R"({"name":"old"})";
    // Neither body mentions clipText, so the limit stays 0 and the session falls back to a single
    // CLIPSET line. Such a device sends no acknowledgement, which is why the result below says
    // "sent" with "legacyUnconfirmed" and not "applied".
    authenticate(legacyInfo, R"({"codec":"h264"})");
    ASSERT_EQ(session.clipTextLimit(), 0u);
    const auto generation = session.postClipText("hi \"you\"", "3");
    EXPECT_EQ(result(0).payload, R"({"id":"3","generation":)" + std::to_string(generation) +
                                     R"(,"state":"sent","reason":"legacyUnconfirmed"})");
    session.postClipText(std::string(70000, 'z'), "4");  // its CLIPSET line would exceed 65537 bytes
    EXPECT_EQ(jsonString(result(1).payload, "reason"), std::optional<std::string>("tooLarge"));
    EXPECT_EQ(transport.sent(), std::vector<std::string>{"CLIPSET|{\"id\":\"3\",\"text\":\"hi \\\"you\\\"\"}\n"});
}

TEST_F(SessionClip, FailedWritesReportDisconnected) {
    authenticate();
    // Writes may fail only from here on, since authenticating needs its own AUTH line to get
    // through.
    transport.failSends(true);
    session.postClipText("x", "8");
    EXPECT_EQ(jsonString(result().payload, "reason"), std::optional<std::string>("disconnected"));
}

TEST_F(SessionClip, IncomingTransferCompletes) {
    authenticate();
    transport.injectLine("CLIPTEXT_BEGIN", R"({"id":"70","size":7})");
    EXPECT_EQ(transport.sent(), std::vector<std::string>{"CLIPTEXT_ACK|{\"id\":\"70\",\"state\":\"ready\"}\n"});
    // Each offset equals the number of bytes delivered so far. This chunk holds 3 bytes and the
    // next, at offset 3, holds a 3-byte character and a quote, giving the 7 that BEGIN announced.
    transport.injectLine("CLIPTEXT_CHUNK", R"({"id":"70","offset":0,"data":")" + encodeBase64("ab\n") + "\"}");
    transport.injectLine("CLIPTEXT_CHUNK", R"({"id":"70","offset":3,"data":")" + encodeBase64("\xE4\xB8\xAD\"") + "\"}");
    transport.injectLine("CLIPTEXT_END", R"({"id":"70"})");
    const auto types = log.types();
    const auto complete = std::find(types.begin(), types.end(), "CLIPTEXT_COMPLETE");
    ASSERT_NE(complete, types.end());
    EXPECT_EQ(*(complete + 1), "CLIPTEXT_END");  // the completion comes first
    EXPECT_EQ(log.ofType("CLIPTEXT_COMPLETE")[0].payload, "{\"id\":\"70\",\"text\":\"ab\\n\xE4\xB8\xAD\\\"\"}");
}

TEST_F(SessionClip, StalledIncomingTransferIsAbandonedByTheWatchdog) {
    authenticate();
    transport.injectLine("CLIPTEXT_BEGIN", R"({"id":"90","size":4})");
    transport.injectLine("CLIPTEXT_CHUNK", R"({"id":"90","offset":0,"data":")" + encodeBase64("ab") + "\"}");
    // No chunk for more than 10 s: the next idle wake-up of the clipboard thread gives up. The
    // device stays live meanwhile (a PONG a second), or the session would end as silent first.
    bool gaveUp = false;
    // The first CLIPTEXT_ACK is the "ready" for BEGIN, so the loop waits for a second one. Each
    // round lasts up to a second, and 20 rounds leave room for the 10 s limit plus the time until
    // the clipboard thread next wakes.
    for (int second = 0; second < 20 && !gaveUp; ++second) {
        gaveUp = transport.waitForSent("CLIPTEXT_ACK", 2, 1s);
        transport.injectLine("PONG", "{}");
    }
    ASSERT_TRUE(gaveUp);
    EXPECT_EQ(transport.sentOfType("CLIPTEXT_ACK").back(), "CLIPTEXT_ACK|{\"id\":\"90\",\"state\":\"error\",\"reason\":\"timeout\"}\n");
    transport.injectLine("CLIPTEXT_CHUNK", R"({"id":"90","offset":2,"data":")" + encodeBase64("cd") + "\"}");
    transport.injectLine("CLIPTEXT_END", R"({"id":"90"})");
    EXPECT_TRUE(log.ofType("CLIPTEXT_COMPLETE").empty());
}

TEST_F(SessionClip, IncomingRefusalsAnswerTheDevice) {
    struct Case {
        const char* what;
        bool receiveEnabled;
        std::vector<std::pair<std::string, std::string>> lines;
        std::string lastAck;  // the last CLIPTEXT_ACK written, "" for none
    };
    const std::string ab = encodeBase64("ab");
    // The last acknowledgement tells how far each exchange got. A chunk for id 2 leaves transfer 1
    // open, so its "ready" remains the last word, while a chunk at offset 2 with nothing received
    // yet ends the transfer at once. The lone byte 0x80 has the announced length, so it passes the
    // size check and is refused at END for not being UTF-8, with the same "incomplete" as a text
    // that is one byte short.
    const Case cases[] = {
        {"above the limit", true, {{"CLIPTEXT_BEGIN", R"({"id":"1","size":65537})"}},
         R"({"id":"1","state":"error","reason":"invalidData"})"},
        {"sync switched off", false, {{"CLIPTEXT_BEGIN", R"({"id":"1","size":2})"}},
         R"({"id":"1","state":"error","reason":"unsupported"})"},
        {"no id: no answer", true, {{"CLIPTEXT_BEGIN", R"({"size":2})"}}, ""},
        {"offset skips ahead", true,
         {{"CLIPTEXT_BEGIN", R"({"id":"1","size":4})"}, {"CLIPTEXT_CHUNK", R"({"id":"1","offset":2,"data":")" + ab + "\"}"}},
         R"({"id":"1","state":"error","reason":"invalidData"})"},
        {"chunk for another id changes nothing", true,
         {{"CLIPTEXT_BEGIN", R"({"id":"1","size":2})"}, {"CLIPTEXT_CHUNK", R"({"id":"2","offset":0,"data":")" + ab + "\"}"}},
         R"({"id":"1","state":"ready"})"},
        {"end one byte short", true,
         {{"CLIPTEXT_BEGIN", R"({"id":"1","size":3})"}, {"CLIPTEXT_CHUNK", R"({"id":"1","offset":0,"data":")" + ab + "\"}"},
          {"CLIPTEXT_END", R"({"id":"1"})"}},
         R"({"id":"1","state":"error","reason":"incomplete"})"},
        {"invalid utf-8", true,
         {{"CLIPTEXT_BEGIN", R"({"id":"1","size":1})"},
          {"CLIPTEXT_CHUNK", R"({"id":"1","offset":0,"data":")" + encodeBase64("\x80") + "\"}"},
          {"CLIPTEXT_END", R"({"id":"1"})"}},
         R"({"id":"1","state":"error","reason":"incomplete"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reconnecting drops any transfer the previous case left open and starts with no recorded
        // acknowledgements, which the "no id" case relies on. The receive switch is set again in
        // every round, so no case inherits it from the one before.
        session.disconnect();
        authenticate();
        session.setClipTextReceiveEnabled(c.receiveEnabled);
        for (const auto& [type, body] : c.lines) transport.injectLine(type, body);
        const auto acks = transport.sentOfType("CLIPTEXT_ACK");
        if (c.lastAck.empty())
            EXPECT_TRUE(acks.empty());
        else
            EXPECT_EQ(acks.empty() ? "" : acks.back(), "CLIPTEXT_ACK|" + c.lastAck + "\n");
        EXPECT_TRUE(log.ofType("CLIPTEXT_COMPLETE").empty());
    }
}

}  // namespace
}  // namespace koc::session
