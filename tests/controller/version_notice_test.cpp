// Which version notice the user sees when several verdicts arrive.
#include "controller_fixture.h"

#include <QSignalSpy>

namespace {

using koc::test::ControllerTest;

struct Call {
    const char* kind;
    const char* reason;
};

// The calls run in order on a new controller, and kind and reason are what must be visible after
// the last one. emits counts the signals of the whole row, so an ignored call adds nothing.
struct NoticeRow {
    const char* name;
    std::vector<Call> calls;
    const char* kind;
    const char* reason;
    int emits;
};

TEST_F(ControllerTest, OnlyARejectionReplacesAVisibleNotice) {
    const NoticeRow rows[] = {
        {"first notice shows", {{"legacy", "unknownServerVersion"}}, "legacy", "unknownServerVersion", 1},
        {"recommended after legacy ignored",
         {{"legacy", "unknownServerVersion"}, {"recommended", "belowRecommendation"}},
         "legacy", "unknownServerVersion", 1},
        {"rejected replaces legacy",
         {{"legacy", "unknownServerVersion"}, {"rejected", "clientTooOld"}}, "rejected", "clientTooOld", 2},
        {"second rejected ignored",
         {{"rejected", "clientTooOld"}, {"rejected", "serverTooOld"}}, "rejected", "clientTooOld", 1},
    };
    for (const NoticeRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = makeController();
        QSignalSpy spy(c.get(), &SessionViewModel::versionNoticeChanged);
        for (const Call& call : row.calls) c->setVersionNotice(call.kind, call.reason);
        EXPECT_TRUE(c->versionNoticeVisible());
        EXPECT_EQ(c->versionNoticeKind(), row.kind);
        EXPECT_EQ(c->versionNoticeReason(), row.reason);
        // The count shows what the final values can't: in the last row clientTooOld stays with 1
        // signal, so the serverTooOld call neither changed nor announced anything.
        EXPECT_EQ(spy.count(), row.emits);
    }
}

TEST_F(ControllerTest, DismissedNoticeMakesRoomForAnyKind) {
    auto c = makeController();
    QSignalSpy spy(c.get(), &SessionViewModel::versionNoticeChanged);
    // With no notice up, a dismissal stays silent.
    c->dismissVersionNotice();
    EXPECT_EQ(spy.count(), 0);
    c->setVersionNotice("rejected", "clientTooOld");
    c->dismissVersionNotice();
    c->setVersionNotice("recommended", "belowRecommendation");
    EXPECT_EQ(c->versionNoticeKind(), "recommended");
    // Three signals: the rejection, its dismissal and the recommendation. The dismissal is what
    // lets the recommendation in; the table above shows one ignored while a notice is visible.
    EXPECT_EQ(spy.count(), 3);
}

}  // namespace
