/*
 * Runs a private PulseAudio daemon with null sinks, points PULSE_SERVER at it and measures what is
 * played into those sinks. start() writes the daemon's script, spawns the daemon and a watchdog
 * shell, and waits until pactl gets an answer; later calls work through pactl and parec children
 * started by spawn() with a private environment. startRecording() and stopRecording() bracket a
 * capture of one sink's monitor, and the free functions at the end measure a tone's share or the
 * loudness in its interleaved samples. The child process ids are shared state that endChild()
 * clears, so the destructor ends just those still set.
 */
#include "support/pulse_server.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace koc::test {
namespace {

constexpr int kStartWaitMs = 10'000;

// Waits up to `timeoutMs` for the child; true when it ended (its status in `status`).
bool waitChild(pid_t pid, int timeoutMs, int* status = nullptr) {
    // Polls instead of blocking, so a hung child cannot hold up the test for good. waited adds up
    // the 5 ms sleeps: a limit of 3000 allows 600 of them.
    for (int waited = 0;; waited += 5) {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (status) *status = st;
            return true;
        }
        // A negative result means there is no such child left to wait for, for example because it
        // was already reaped; it counts as ended and status stays untouched. On a time-out r is 0,
        // so the result is false.
        if (r < 0 || waited >= timeoutMs) return r < 0;
        QThread::msleep(5);
    }
}

// Gives the child 3 s to obey the signal, then forces it with SIGKILL and reaps it. The id is
// passed by reference and reset to -1, so a second call on it does nothing.
void endChild(pid_t& pid, int signal) {
    // kill() with 0 or a negative id would signal a whole group of processes, so unset ids must
    // stop here.
    if (pid <= 0) return;
    ::kill(pid, signal);
    if (!waitChild(pid, 3000)) {
        ::kill(pid, SIGKILL);
        waitChild(pid, 3000);
    }
    pid = -1;
}

}  // namespace

PulseServer::PulseServer(std::vector<std::string> sinks) : sinks_(std::move(sinks)) {
    // Kept apart from the value, so that a variable that was set but empty is restored as empty
    // and one that was unset is removed again.
    hadPreviousServer_ = qEnvironmentVariableIsSet("PULSE_SERVER");
    previousServer_ = qgetenv("PULSE_SERVER");
}

PulseServer::~PulseServer() {
    endChild(recorder_, SIGTERM);
    for (pid_t& p : keepAwake_) endChild(p, SIGKILL);
    endChild(watchdog_, SIGKILL);
    endChild(server_, SIGTERM);
    if (hadPreviousServer_) qputenv("PULSE_SERVER", previousServer_);
    else qunsetenv("PULSE_SERVER");
}

std::string PulseServer::serverAddress() const { return "unix:" + dir_.filePath("native").toStdString(); }

// Copies this process's environment but drops the old entries of the overridden names before
// adding the new ones, since with two entries of one name it is open which of them a child reads.
std::vector<std::string> PulseServer::environment() const {
    const std::pair<const char*, std::string> overrides[] = {
        {"HOME", dir_.filePath("home").toStdString()},
        {"XDG_RUNTIME_DIR", dir_.filePath("run").toStdString()},
        {"PULSE_RUNTIME_PATH", dir_.filePath("run").toStdString()},
        {"PULSE_STATE_PATH", dir_.filePath("state").toStdString()},
        {"PULSE_SERVER", serverAddress()},
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // rfind from position 0 tests for a prefix. The '=' belongs to it, so HOME does not match
        // a longer name such as HOMEPAGE.
        for (const auto& o : overrides) replaced = replaced || entry.rfind(std::string(o.first) + "=", 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& o : overrides) env.push_back(std::string(o.first) + "=" + o.second);
    return env;
}

// Returns the child's id, or -1 when it could not be started. The caller has to reap the child
// through waitChild or endChild.
pid_t PulseServer::spawn(const QStringList& arguments, const QString& outputFile, bool keepStderr) const {
    std::vector<std::string> args;
    for (const QString& a : arguments) args.push_back(a.toStdString());
    std::vector<char*> argv;
    // argv and envp hold pointers into args and env, so neither vector may change or go away
    // before posix_spawnp returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = outputFile.isEmpty() ? std::string("/dev/null") : outputFile.toStdString();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!keepStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // After a failed spawn the content of pid is unspecified, so it is not passed on.
    return rc == 0 ? pid : -1;
}

bool PulseServer::start() {
    if (!dir_.isValid()) {
        error_ = "no temporary folder";
        return false;
    }
    for (const char* sub : {"home", "run", "state"}) QDir(dir_.path()).mkpath(sub);
    QFile script(dir_.filePath("server.pa"));
    if (!script.open(QIODevice::WriteOnly)) {
        error_ = "cannot write the server script";
        return false;
    }
    script.write(("load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                  dir_.filePath("native").toStdString() + "\n").c_str());
    for (const std::string& sink : sinks_)
        script.write(("load-module module-null-sink sink_name=" + sink + " rate=48000 channels=2\n").c_str());
    // The first sink becomes the default, which is where a program that names no device plays.
    if (!sinks_.empty()) script.write(("set-default-sink " + sinks_.front() + "\n").c_str());
    script.close();

    // -n skips the default script, so just the modules written above are loaded. --daemonize=no
    // keeps the spawned id the server's own, which waitpid and the watchdog depend on, and
    // --exit-idle-time=-1 keeps the server up while no client is connected.
    server_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                     "--use-pid-file=no", "--log-target=stderr", "--log-level=error", "-F", script.fileName()},
                    QString(), true);
    if (server_ <= 0) {
        error_ = "pulseaudio did not start";
        return false;
    }
    // A test process that dies (a crash, a time-out) runs no destructor: this watcher ends the
    // server then, and the recorders end with their server.
    const QString watch = QStringLiteral("while kill -0 %1 2>/dev/null && kill -0 %2 2>/dev/null; do sleep 1; done; "
                                         "kill -9 %2 2>/dev/null")
                              .arg(::getpid())
                              .arg(server_);
    // The loop looks once a second, so the server can outlive a dead test process by about that
    // long.
    watchdog_ = spawn({"sh", "-c", watch}, QString());
    for (int waited = 0; waited < kStartWaitMs; waited += 50) {
        int status = 0;
        if (::waitpid(server_, &status, WNOHANG) == server_) {
            // waitpid has just reaped the server, so its id may be reused; clearing it keeps
            // endChild from signalling another process.
            server_ = -1;
            error_ = "pulseaudio exited";
            return false;
        }
        // The socket file can exist before the server answers, so a successful "pactl info" is the
        // real proof. Testing for the file first avoids spawning pactl in vain.
        if (QFile::exists(dir_.filePath("native")) && pactl({"info"})) {
            // Set only once the server answers; from here on clients inside this process and its
            // later children reach the private server.
            qputenv("PULSE_SERVER", QByteArray::fromStdString(serverAddress()));
            return keepSinksAwake();
        }
        QThread::msleep(50);
    }
    error_ = "pulseaudio did not answer";
    return false;
}

// An idle null sink sleeps in blocks of two seconds and only looks at a new stream when the
// block ends, so a stream's first sound could wait that long. A low-latency recording of each
// monitor keeps the blocks short, and a suspend and resume restarts the sink's timer with them.
bool PulseServer::keepSinksAwake() {
    for (const std::string& sink : sinks_) {
        const pid_t p = spawn({"parec", "--raw", "--latency-msec=10", QString::fromStdString("--device=" + sink + ".monitor")},
                              QString());
        if (p <= 0) {
            error_ = "parec did not start";
            return false;
        }
        keepAwake_.push_back(p);
    }
    // Waits up to 5 s for one recording stream per sink, because the suspend and resume below
    // should find the low-latency streams attached. When the time runs out it goes on to that step
    // all the same.
    for (int waited = 0; waited < 5000; waited += 20) {
        QString out;
        if (pactl({"list", "short", "source-outputs"}, &out) &&
            out.trimmed().split('\n', Qt::SkipEmptyParts).size() >= static_cast<int>(sinks_.size()))
            break;
        QThread::msleep(20);
    }
    for (const std::string& sink : sinks_) {
        const QString name = QString::fromStdString(sink);
        if (!pactl({"suspend-sink", name, "1"}) || !pactl({"suspend-sink", name, "0"})) {
            error_ = "cannot wake the sink";
            return false;
        }
    }
    return true;
}

void PulseServer::letSinksSleep() {
    for (pid_t& p : keepAwake_) endChild(p, SIGKILL);
    // startRecording compares the server's stream count with the size of this list, so the ended
    // recorders must leave it.
    keepAwake_.clear();
    // A suspend and resume starts each sink's long block now.
    for (const std::string& sink : sinks_) {
        const QString name = QString::fromStdString(sink);
        pactl({"suspend-sink", name, "1"});
        pactl({"suspend-sink", name, "0"});
    }
}

void PulseServer::kill() {
    endChild(watchdog_, SIGKILL);  // first, so it never signals a reused process id
    endChild(server_, SIGKILL);
}

bool PulseServer::pactl(const QStringList& arguments, QString* output) {
    static std::atomic<int> counter{0};
    // Each call gets a file name of its own, so that calls which overlap do not overwrite each
    // other's output.
    const QString outFile = dir_.filePath(QStringLiteral("pactl-%1.out").arg(counter++));
    // The output goes to a file and not a pipe: a long listing could fill a pipe and block pactl
    // while waitChild merely polls for its end.
    pid_t pid = spawn(QStringList{"pactl"} + arguments, outFile);
    if (pid <= 0) return false;
    int status = 0;
    if (!waitChild(pid, 5000, &status)) {
        endChild(pid, SIGKILL);
        return false;
    }
    // Filled even when pactl exits with an error, so callers must look at the return value first.
    if (output) {
        QFile f(outFile);
        if (f.open(QIODevice::ReadOnly)) *output = QString::fromUtf8(f.readAll());
    }
    QFile::remove(outFile);
    // The exit code means something only after a normal exit; a child ended by a signal counts as
    // failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns an empty list both when nothing is playing and when pactl fails.
std::vector<int> PulseServer::sinkInputs() {
    QString out;
    std::vector<int> indexes;
    if (!pactl({"list", "short", "sink-inputs"}, &out)) return indexes;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        bool ok = false;
        // The index is the first tab-separated field, so a line starting "7\t1" gives 7; lines
        // without a number there are skipped.
        const int index = line.section('\t', 0, 0).toInt(&ok);
        if (ok) indexes.push_back(index);
    }
    return indexes;
}

// No value means that the server could not be asked or does not list the index; false means that
// the stream is there and not muted.
std::optional<bool> PulseServer::sinkInputMuted(int index) {
    QString out;
    // The JSON form does not depend on the locale's translations.
    if (!pactl({"--format=json", "list", "sink-inputs"}, &out)) return std::nullopt;
    for (const QJsonValue& v : QJsonDocument::fromJson(out.toUtf8()).array()) {
        const QJsonObject input = v.toObject();
        if (input.value(QStringLiteral("index")).toInt(-1) == index) return input.value(QStringLiteral("mute")).toBool();
    }
    return std::nullopt;
}

bool PulseServer::startRecording(const std::string& sink) {
    recordFile_ = dir_.filePath("record.raw");
    // Removes an earlier take, so that stopRecording cannot return old samples if the new recorder
    // fails to start.
    QFile::remove(recordFile_);
    recorder_ = spawn({"parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20",
                       QString::fromStdString("--device=" + sink + ".monitor")},
                      recordFile_);
    if (recorder_ <= 0) return false;
    // Recording has begun once the server lists one more stream than the keep-awake ones.
    for (int waited = 0; waited < 5000; waited += 20) {
        QString out;
        if (pactl({"list", "short", "source-outputs"}, &out) &&
            out.trimmed().split('\n', Qt::SkipEmptyParts).size() > static_cast<int>(keepAwake_.size()))
            return true;
        QThread::msleep(20);
    }
    // The recorder may still be running at this point; its id stays in recorder_ for stopRecording
    // or the destructor to end.
    return false;
}

std::vector<std::int16_t> PulseServer::stopRecording() {
    // Waits for parec to exit before the file is read, so it is no longer being written.
    endChild(recorder_, SIGTERM);
    QFile file(recordFile_);
    std::vector<std::int16_t> samples;
    if (!file.open(QIODevice::ReadOnly)) return samples;
    const QByteArray bytes = file.readAll();
    // Integer division drops an odd last byte: 4001 bytes give 2000 samples. The copy takes the
    // s16le bytes as they are, which relies on a little-endian machine.
    samples.resize(static_cast<std::size_t>(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

namespace {

// The span of the channel that is not silent, so that the silence before playback started
// does not dilute a share: [first, last], empty when first >= last.
std::pair<std::size_t, std::size_t> soundingSpan(const std::vector<std::int16_t>& interleaved, int channels,
                                                 int channel) {
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
    // If no sample passes the threshold these values remain, and first >= last tells the caller
    // so, even for zero frames. A single loud frame gives first == last and counts as silence too.
    std::size_t first = frames, last = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        // Channel 1 of frame 3 in stereo is element 3 * 2 + 1 = 7. The sample is widened to int
        // before abs, so -32768 gives 32768 without overflow.
        if (std::abs(interleaved[i * channels + channel]) > 200) {
            if (first == frames) first = i;
            last = i;
        }
    }
    return {first, last};
}

struct Goertzel {
    double power = 0;   // twice this over the frame count is the energy at the frequency
    double energy = 0;  // of all the frames
};

// Goertzel's recurrence finds the power at one frequency in a single pass with two state values,
// which is cheaper than a full transform. w is the angle per frame in radians; 440 Hz at 48000
// frames a second is about 0.0576.
Goertzel goertzel(const std::vector<std::int16_t>& interleaved, int channels, int channel, std::size_t first,
                  std::size_t count, double w) {
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (std::size_t i = first; i < first + count; ++i) {
        const double x = interleaved[i * channels + channel];
        energy += x * x;
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return {s1 * s1 + s2 * s2 - coeff * s1 * s2, energy};
}

}  // namespace

double toneShare(const std::vector<std::int16_t>& interleaved, int channels, int channel, int rate,
                 double frequency) {
    const auto [first, last] = soundingSpan(interleaved, channels, channel);
    if (first >= last) return 0.0;
    const std::size_t n = last - first + 1;
    const Goertzel g = goertzel(interleaved, channels, channel, first, n, 2.0 * M_PI * frequency / rate);
    // A pure tone gives about 1: amplitude 1000 over 48000 frames has energy 48000 * 1000² / 2 =
    // 2.4e10 and power (48000 * 1000 / 2)² = 5.76e14, and 2 * 5.76e14 / (48000 * 2.4e10) = 1.
    return g.energy > 0 ? 2.0 * g.power / (static_cast<double>(n) * g.energy) : 0.0;
}

// Measures blocks of a tenth of a second separately and adds up their powers. Over one long pass,
// as in toneShare, a gap or jump in the tone's phase could make its parts cancel out; here it
// disturbs just the block it falls in.
double playedToneShare(const std::vector<std::int16_t>& interleaved, int channels, int channel, int rate,
                       double frequency) {
    const auto [first, last] = soundingSpan(interleaved, channels, channel);
    if (first >= last) return 0.0;
    const std::size_t n = last - first + 1;
    const std::size_t block = static_cast<std::size_t>(rate / 10);
    // Whole blocks only: a short tail's wide main lobe would count a neighbouring pitch as
    // the tone. A span shorter than one block is measured whole.
    const std::size_t blocks = std::max<std::size_t>(1, n / block);
    // At rate 48000 a block is 4800 frames. A span of 10000 frames gives two blocks and leaves the
    // last 400 unmeasured; a span of 3000 gives one block of 3000.
    const std::size_t size = n < block ? n : block;
    const double w = 2.0 * M_PI * frequency / rate;
    double atFrequency = 0, energy = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const Goertzel g = goertzel(interleaved, channels, channel, first + b * size, size, w);
        atFrequency += 2.0 * g.power / static_cast<double>(size);
        // Sums are divided once at the end, so a block weighs by its energy and a nearly silent
        // one cannot pull the share down.
        energy += g.energy;
    }
    return energy > 0 ? atFrequency / energy : 0.0;
}

// Covers the whole recording, silence included, unlike the tone shares, so a pause before playback
// lowers the result. A sine of amplitude 1000 throughout gives about 707.
double channelRms(const std::vector<std::int16_t>& interleaved, int channels, int channel) {
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
    if (frames == 0) return 0.0;
    double sum = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double x = interleaved[i * channels + channel];
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(frames));
}

}  // namespace koc::test
