#pragma once
// A private PulseAudio server for audio tests: started with no configuration of the machine's
// (-n), on a socket in a temporary folder, with null sinks whose monitors can be recorded.
// The user's own server is never touched and nothing is spawned automatically: while the
// fixture lives, PULSE_SERVER of this process names its socket.
//
// Works as root too: the server only warns when it is not started in system mode.
// Processes are started with posix_spawn, whose child runs no code of this process before it
// executes the program, so the race checker's bookkeeping stays intact.

#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace koc::test {

class PulseServer {
public:
    // Null sinks to create, the first one the default.
    explicit PulseServer(std::vector<std::string> sinks = {"koc_sink_a", "koc_sink_b"});
    ~PulseServer();  // stops the server and restores PULSE_SERVER
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server and waits until it answers; false (with error()) when it did not.
    bool start();
    // Ends it at once, as a crash would.
    void kill();
    std::string error() const { return error_; }
    std::string serverAddress() const;  // "unix:<socket>"

    // Runs pactl against this server; true when it exited with 0. `output` gets its stdout.
    bool pactl(const QStringList& arguments, QString* output = nullptr);

    // The playback streams (sink inputs) the server has now, by index.
    std::vector<int> sinkInputs();
    // Whether that sink input is muted at the server; nothing when it does not exist.
    std::optional<bool> sinkInputMuted(int index);

    // Ends the recordings that keep the sinks awake: each idle null sink goes back to
    // sleeping in its long blocks (two seconds), as an idle desktop's sink does, and starts a
    // new stream only when its current block ends. One such block begins now.
    void letSinksSleep();

    // Records the monitor of `sink` as 48 kHz stereo s16 until stopRecording.
    bool startRecording(const std::string& sink);
    std::vector<std::int16_t> stopRecording();

private:
    std::vector<std::string> environment() const;
    // Starts `program` (searched in PATH) with stdout to `outputFile` (empty: /dev/null) and
    // stderr to /dev/null unless `keepStderr`; -1 when it could not be started.
    pid_t spawn(const QStringList& arguments, const QString& outputFile, bool keepStderr = false) const;
    bool keepSinksAwake();

    std::vector<std::string> sinks_;
    QTemporaryDir dir_;
    pid_t server_ = -1;
    pid_t watchdog_ = -1;
    pid_t recorder_ = -1;
    std::vector<pid_t> keepAwake_;
    QString recordFile_;
    QByteArray previousServer_;
    bool hadPreviousServer_ = false;
    std::string error_;
};

// Share of the channel's energy at `frequency` (0..1; about 1 for a pure tone of exactly that
// frequency), by the Goertzel recurrence over interleaved samples.
double toneShare(const std::vector<std::int16_t>& interleaved, int channels, int channel, int rate,
                 double frequency);
// The same for a recording of live playback, measured in blocks of 100 ms each on its own. A
// loaded machine can let the sink run dry for a few milliseconds; the tone then resumes with
// its phase shifted, and over the whole span the parts before and after the gap cancel (one
// 10 ms gap takes a 660 Hz tone's whole-span share from 1 to 0.09). A wrong pitch still puts
// the energy elsewhere in every block.
double playedToneShare(const std::vector<std::int16_t>& interleaved, int channels, int channel, int rate,
                       double frequency);
// Root mean square of one channel.
double channelRms(const std::vector<std::int16_t>& interleaved, int channels, int channel);

}  // namespace koc::test
