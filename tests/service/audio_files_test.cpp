// Which files a batch takes from what the user chose: media files by extension in any case,
// folders walked files-first and in name order, unreadable folders, links to folders and anything
// but a regular file passed over, and a selection that never holds a path twice.
#include "engine/audio_files.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

#include "support/test_support.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;

TEST(AudioFiles, ExtensionsAreMatchedWithoutRegardToCase) {
    struct Case {
        const char* path;
        bool media;
    } cases[] = {
        {"/m/a.wav", true},           {"/m/a.MP3", true},  {"/m/a.Flac", true},
        {"/m/a.aiff", true},          {"/m/a.webm", true}, {"/m/notes.txt", false},
        {"/m/.wav", false},  // only begins with a dot: no extension
        {"/m/archive.wav.gz", false}, {"/m/noext", false}, {"/m.wav/clip", false},
        {"/m/name.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_audio_extension(c.path), c.media) << c.path;
}

class CollectAudioFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::permissions(root(),
                        fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
        for (const char* file : {"talks/b.wav", "talks/a.MP3", "talks/notes.txt", "talks/sub/c.m4a",
                                 "talks/sub/deeper/d.OGG", "talks/sub/.hidden", "other/e.webm",
                                 "locked/f.wav", "outside/g.wav"})
            touch(file);
        fs::create_directory_symlink(root() / "outside", root() / "talks" / "link-to-folder");
        fs::create_symlink(root() / "outside" / "g.wav", root() / "talks" / "sub" / "z-link.wav");
        fs::permissions(root() / "locked", fs::perms::none);
    }

    void touch(const std::string& relative) {
        fs::create_directories((root() / relative).parent_path());
        test::write_file(root() / relative, "x");
    }
    fs::path root() const { return dir_.path(); }
    std::string at(const std::string& relative) const { return (root() / relative).string(); }

    // Collects as an ordinary user would: root reads every folder, so the file-system uid of
    // this thread is dropped for the walk.
    std::vector<std::string> collect(const std::vector<std::string>& paths) {
        const bool root_user = ::geteuid() == 0;
        if (root_user) ::setfsuid(65534);
        std::vector<std::string> out = _collect_audio_files(paths);
        if (root_user) ::setfsuid(0);
        return out;
    }

    test::TempDir dir_;
};

TEST_F(CollectAudioFiles, FoldersAreWalkedFilesFirstInNameOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> given, expected;
    } cases[] = {
        {"a folder: its files sorted, then each subfolder, links to folders not followed",
         {at("talks")},
         {at("talks/a.MP3"), at("talks/b.wav"), at("talks/sub/c.m4a"), at("talks/sub/z-link.wav"),
          at("talks/sub/deeper/d.OGG")}},
        {"files are kept as given, missing ones too; other extensions are dropped",
         {at("other/e.webm"), at("talks/notes.txt"), at("gone/missing.wav"), at("gone/missing")},
         {at("other/e.webm"), at("gone/missing.wav")}},
        {"an unreadable folder gives nothing, the next path still counts",
         {at("locked"), at("other")},
         {at("other/e.webm")}},
        {"a folder and a file in it: collection keeps both, the selection drops the repeat",
         {at("talks/sub/c.m4a"), at("talks/sub")},
         {at("talks/sub/c.m4a"), at("talks/sub/c.m4a"), at("talks/sub/z-link.wav"),
          at("talks/sub/deeper/d.OGG")}},
    };
    for (const auto& c : cases) EXPECT_EQ(collect(c.given), c.expected) << c.what;
}

// A pipe, a socket or a device could keep a reader waiting for ever or feed it without end: only
// regular files, also reached through links, are taken, and each other kind is named.
TEST_F(CollectAudioFiles, OnlyRegularFilesAreTakenAndTheOthersAreNamed) {
    touch("special/a.wav");
    const fs::path special = root() / "special";
    ASSERT_EQ(::mkfifo((special / "b.wav").c_str(), 0644), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (special / "c.wav").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_symlink("/dev/zero", special / "d.wav");
    fs::create_symlink(special / "e.wav", special / "e.wav");  // a loop
    fs::create_symlink(special / "gone", special / "f.wav");
    fs::create_symlink(special / "a.wav", special / "g.wav");
    fs::create_symlink(special / "b.wav", special / "h.wav");

    EXPECT_EQ(collect({special.string()}),
              (std::vector<std::string>{at("special/a.wav"), at("special/g.wav")}));
    struct Case {
        const char* name;
        std::optional<std::string> refusal;
    } cases[] = {
        {"a.wav", std::nullopt},
        {"g.wav", std::nullopt},
        {"f.wav", std::nullopt},  // names nothing: "File not found" is said elsewhere
        {"b.wav", "Not transcribed: it is a named pipe, not a regular file"},
        {"h.wav", "Not transcribed: it is a named pipe, not a regular file"},
        {"c.wav", "Not transcribed: it is a socket, not a regular file"},
        {"d.wav", "Not transcribed: it is a device, not a regular file"},
        {"e.wav",
         "Not transcribed: it is a symbolic link that leads round in a loop, not a regular file"},
        {"", "Not transcribed: it is a folder, not a regular file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(not_a_regular_file((special / c.name).string()), c.refusal) << c.name;
    ::close(sock);
}

TEST(AddUniquePaths, NeverHoldsAPathTwice) {
    std::vector<std::string> selection = {"/m/a.wav"};
    EXPECT_EQ(add_unique_paths(selection, {"/m/b.wav", "/m/a.wav", "/m/b.wav", "/m/A.wav"}), 2u);
    EXPECT_EQ(selection, (std::vector<std::string>{"/m/a.wav", "/m/b.wav", "/m/A.wav"}));
    EXPECT_EQ(add_unique_paths(selection, {"/m/a.wav"}), 0u);
}

}  // namespace
}  // namespace quillora
