// The recorder's bookkeeping through a scripted audio layer: order, generations, the pending
// file, failures. Real PortAudio capture is in recorder_audio_test.cpp.
#include <gtest/gtest.h>

#include <cstring>

#include "audio/audio_recorder.h"
#include "fakes.h"
#include "support/test_support.h"

using namespace quillora;
namespace fs = std::filesystem;

namespace {

std::vector<float> ramp(size_t n, float start) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + float(i) * 1e-4f;
    return v;
}

std::vector<float> read_pcm(const fs::path& path) {
    std::string bytes = test::read_file(path);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

size_t files_in(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

struct RecorderTest : ::testing::Test {
    test::TempDir pending;
    std::shared_ptr<test::FakeAudioInput> input = std::make_shared<test::FakeAudioInput>();
    size_t chunk_samples = 0;
    AudioRecorder recorder{[this](const float*, size_t n) { chunk_samples += n; }, input,
                           pending.path()};
};

TEST_F(RecorderTest, ReturnsEveryBlockInOrderAndStreamsItToThePendingFile) {
    recorder.start();
    ASSERT_TRUE(recorder.recording());
    std::vector<float> expected;
    for (int b = 0; b < 3; ++b) {
        auto block = ramp(1024, float(b));
        input->deliver(block);
        expected.insert(expected.end(), block.begin(), block.end());
    }
    std::vector<float> got = recorder.stop();
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(chunk_samples, expected.size());

    auto writer = recorder.take_pending();
    ASSERT_TRUE(writer);
    EXPECT_EQ(read_pcm(writer->pcm_path()), expected);  // completed by stop, still on disk
    EXPECT_EQ(recorder.take_pending(), nullptr);        // handed over once
    writer->discard();
    EXPECT_EQ(files_in(pending.path()), 0u);
}

TEST_F(RecorderTest, StopWithoutStartAndSilentDeviceGiveEmptyBuffers) {
    EXPECT_TRUE(recorder.stop().empty());
    EXPECT_EQ(recorder.take_pending(), nullptr);
    recorder.start();
    EXPECT_TRUE(recorder.stop().empty());  // a device that delivered nothing
    auto writer = recorder.take_pending();
    ASSERT_TRUE(writer);
    writer->discard();
}

TEST_F(RecorderTest, SecondStartWhileRecordingChangesNothing) {
    recorder.start();
    recorder.start();
    EXPECT_EQ(input->opened(), 1u);
    input->deliver(ramp(1024, 0));
    EXPECT_EQ(recorder.stop().size(), 1024u);
    recorder.take_pending()->discard();
    EXPECT_EQ(files_in(pending.path()), 0u);  // no second pending recording was created
}

TEST_F(RecorderTest, LateBlocksOfAnOldStreamAreDropped) {
    recorder.start();
    input->deliver(ramp(1024, 0));
    recorder.stop();
    auto first = recorder.take_pending();
    input->deliver(ramp(1024, 5), 0);  // after stop: recording is clear
    recorder.start();
    input->deliver(ramp(1024, 7), 0);  // the old stream, while the new recording runs
    auto fresh = ramp(1024, 9);
    input->deliver(fresh, 1);
    EXPECT_EQ(recorder.stop(), fresh);
    auto second = recorder.take_pending();
    EXPECT_EQ(read_pcm(second->pcm_path()), fresh);
    EXPECT_EQ(read_pcm(first->pcm_path()).size(), 1024u);
    first->discard();
    second->discard();
}

TEST_F(RecorderTest, FailingChunkCallbackLosesNothingAndFlagsAreLogged) {
    test::LogCapture log;
    AudioRecorder failing([](const float*, size_t) { throw std::runtime_error("view gone"); },
                          input, pending.path());
    failing.start();
    auto a = ramp(1024, 0), b = ramp(1024, 1);
    input->deliver(a);
    input->deliver(b, -1, "input overflow");
    std::vector<float> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(failing.stop(), expected);
    EXPECT_TRUE(log.contains("[audio] on_chunk error: view gone"));
    EXPECT_TRUE(log.contains("[audio] input overflow"));
    auto writer = failing.take_pending();
    EXPECT_EQ(read_pcm(writer->pcm_path()), expected);
    writer->discard();
}

TEST_F(RecorderTest, FailedStartRaisesAndLeavesNoPendingFiles) {
    for (bool fail_at_open : {true, false}) {
        SCOPED_TRACE(fail_at_open ? "open fails" : "start fails");
        input->fail_open = fail_at_open;
        input->fail_start = !fail_at_open;
        EXPECT_THROW(recorder.start(), std::runtime_error);
        EXPECT_FALSE(recorder.recording());
        EXPECT_EQ(recorder.take_pending(), nullptr);
        EXPECT_EQ(files_in(pending.path()), 0u);
    }
    // The next start works again.
    input->fail_open = input->fail_start = false;
    recorder.start();
    EXPECT_TRUE(recorder.recording());
    recorder.stop();
    recorder.take_pending()->discard();
}

}  // namespace

// Keeping the microphone ready: one stream serves start-up and every dictation while it is kept,
// its blocks between recordings go nowhere, and it closes when its time is up or the setting
// goes off.
TEST_F(RecorderTest, AReadyStreamIsReusedByEachStartAndClosesWhenItsTimeIsUp) {
    recorder.warm_up();  // keeping ready is off: nothing opens
    EXPECT_EQ(input->opened(), 0u);

    recorder.set_keep_ready(60);
    recorder.warm_up();
    ASSERT_TRUE(recorder.ready());
    input->deliver(ramp(1024, 5));  // before any start: dropped
    for (int round = 0; round < 2; ++round) {
        recorder.start();
        EXPECT_EQ(input->opened(), 1u) << "round " << round;
        EXPECT_FALSE(recorder.ready());  // the stream is the recording's now
        const auto block = ramp(1024, float(round));
        input->deliver(block);
        EXPECT_EQ(recorder.stop(), block);
        auto writer = recorder.take_pending();
        ASSERT_TRUE(writer);
        EXPECT_EQ(read_pcm(writer->pcm_path()), block);
        writer->discard();
        EXPECT_TRUE(recorder.ready());
        input->deliver(ramp(1024, 9));  // between recordings: dropped
    }
    EXPECT_EQ(chunk_samples, 2 * 1024u);

    recorder.set_keep_ready(0);  // switched off: closed at once
    EXPECT_FALSE(recorder.ready());
    recorder.start();
    EXPECT_EQ(input->opened(), 2u);
    recorder.stop();
    EXPECT_FALSE(recorder.ready());
    recorder.clear_pending();

    recorder.set_keep_ready(0.05);
    recorder.start();
    recorder.stop();
    recorder.clear_pending();
    EXPECT_TRUE(recorder.ready());
    EXPECT_TRUE(test::wait_until([&] { return !recorder.ready(); }, std::chrono::seconds(3)));
}
