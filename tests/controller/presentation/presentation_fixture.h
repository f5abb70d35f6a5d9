#pragma once
// A presentation feature of its own for each test, over a context of its own: no session, an
// audio path that was never started (so no player, and its A/V gate admits every picture), and
// the device facts of a controller that has not heard from a device yet. The context's status
// sentence is kept for the test to read.

#include <gtest/gtest.h>

#include "controller/context/controller_context.h"
#include "controller/audio/audio_feature.h"
#include "controller/presentation/presentation_feature.h"

#include <QObject>
#include <QString>

#include <memory>

namespace koc::test {

class PresentationTest : public ::testing::Test {
protected:
    using PresentationFeature = koc::controller::PresentationFeature;

    PresentationTest() {
        context.setStatusSinks({[this](const QString& text, bool isBusy) {
                                    statusText = text;
                                    busy = isBusy;
                                },
                                [this](const QString& text) {
                                    statusText = text;
                                    busy = false;
                                }});
    }

    std::unique_ptr<PresentationFeature> makeFeature(RemoteFrameProvider* provider) {
        return std::make_unique<PresentationFeature>(context, audio, provider, [] {
            return PresentationFeature::DeviceFacts{false, false, false, QStringLiteral("Unknown")};
        });
    }

    QObject owner;  // the context's mailbox lives under it
    koc::controller::ControllerContext context{&owner};
    koc::controller::AudioFeature audio{context};
    QString statusText;
    bool busy = true;
};

}  // namespace koc::test
