/*
 * Checks the session file on disk and the cache that stands in front of it. stored_session answers
 * from the cache once it is loaded and otherwise reads the file; a failed read leaves the cache
 * unloaded, so the next call tries again. save_session goes through a temporary file and does not
 * fill the cache, which is why a sign-in also calls replace_cached_session. The last test uses a
 * cache of its own, because an exception under the lock makes a cache unusable for good.
 */
#include "app/accounts/session_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include "tests/support/account_env.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

using testing::AccountEnv;
using testing::read_file;
using testing::write_file;

// Every field is filled with a different value, so a field that is lost or swapped on the way to
// disk and back shows up in a comparison.
StoredSession sample_session() {
  return StoredSession{"access-1", "client-1", "0f3c9a1b-2c4d-4e5f-8a6b-7c8d9e0f1a2b", "Steve",
                       std::string("api-1")};
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so comparing with
// 0600 rules those out too. If stat fails, the test is marked as failed and the zeroed struct
// gives mode 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777u;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  // Puts raw text on disk without save_session, so a test can plant content that a save would not
  // produce. The data root may not exist yet.
  void write_session_text(std::string_view text) {
    std::filesystem::create_directories(env.data_root());
    write_file(env.session_file(), text);
  }

  AccountEnv env;
};

TEST_F(SessionStoreTest, NoFileMeansSignedOutAndIsRememberedForTheProcess) {
  auto first = stored_session(env.app());
  ASSERT_OK(first);
  // Two layers are checked: the call itself succeeded, and the optional inside it is empty. A
  // missing file is not an error.
  EXPECT_FALSE(first->has_value());

  // Later calls trust the cache: a file appearing now is not read.
  write_session_text(R"({"accessToken":"a","clientToken":"c","profileId":"i","profileName":"n"})");
  auto second = stored_session(env.app());
  ASSERT_OK(second);
  EXPECT_FALSE(second->has_value());
}

TEST_F(SessionStoreTest, SavedFileIsOneCompactLineInKeyOrderOwnerOnly) {
  ASSERT_OK(save_session(env.app(), sample_session()));
  EXPECT_EQ(read_file(env.session_file()),
            R"({"accessToken":"access-1","clientToken":"client-1",)"
            R"("profileId":"0f3c9a1b-2c4d-4e5f-8a6b-7c8d9e0f1a2b","profileName":"Steve",)"
            R"("apiToken":"api-1"})");
  EXPECT_EQ(mode_of(env.session_file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(env.data_root() / "session.json.tmp"));

  StoredSession without_api = sample_session();
  // A missing token is written as an explicit null, and the key stays in the file. This save also
  // has to replace the file left by the first one.
  without_api.api_token.reset();
  ASSERT_OK(save_session(env.app(), without_api));
  EXPECT_EQ(read_file(env.session_file()),
            R"({"accessToken":"access-1","clientToken":"client-1",)"
            R"("profileId":"0f3c9a1b-2c4d-4e5f-8a6b-7c8d9e0f1a2b","profileName":"Steve",)"
            R"("apiToken":null})");
}

TEST_F(SessionStoreTest, OldTemporaryFileWithWideBitsEndsOwnerOnly) {
  const auto temporary = env.data_root() / "session.json.tmp";
  std::filesystem::create_directories(env.data_root());
  write_file(temporary,
             "left over from a crash, much longer than the new session text ......"
             "...........................................................");
  // The mode is set explicitly because the umask could strip bits at creation. The mode given to
  // open applies only to a file it creates, so a save relying on that alone would keep 0666 on
  // this one.
  ASSERT_EQ(::chmod(temporary.c_str(), 0666), 0);

  ASSERT_OK(save_session(env.app(), sample_session()));
  EXPECT_EQ(mode_of(env.session_file()), 0600u);
  auto parsed = parse_stored_session(read_file(env.session_file()));
  ASSERT_OK(parsed);
  EXPECT_EQ(*parsed, sample_session());
}

// A planted link must not redirect the write (and the token) into its target.
TEST_F(SessionStoreTest, TemporaryLinkIsNotFollowed) {
  std::filesystem::create_directories(env.data_root());
  const auto victim = env.data_root() / "victim.txt";
  write_file(victim, "keep me");
  std::filesystem::create_symlink(victim, env.data_root() / "session.json.tmp");

  // The save has to fail, not write through the link. Had the link been moved into place, the last
  // check would notice, since exists follows it to victim.txt.
  EXPECT_FALSE(save_session(env.app(), sample_session()).has_value());
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(std::filesystem::exists(env.session_file()));
}

TEST_F(SessionStoreTest, FailedSaveKeepsTheOldFile) {
  ASSERT_OK(save_session(env.app(), sample_session()));
  const std::string before = read_file(env.session_file());
  // A directory where the temporary file should go makes the write fail.
  std::filesystem::create_directories(env.data_root() / "session.json.tmp");
  // A different token makes the two sessions distinguishable, so an overwritten file could not
  // pass for the old one.
  StoredSession other = sample_session();
  other.access_token = "access-2";
  EXPECT_ERROR_TEXT(save_session(env.app(), other), "Is a directory");
  EXPECT_EQ(read_file(env.session_file()), before);
}

TEST_F(SessionStoreTest, ReadsLeniently) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> api_token;
  };
  // Unlike the service configuration, unknown keys are skipped here, even with a nested object as
  // value. A missing apiToken and a null one both read as no token.
  const Case cases[] = {
      {"without apiToken",
       R"({"accessToken":"a","clientToken":"c","profileId":"i","profileName":"n"})", std::nullopt},
      {"null apiToken",
       R"({"accessToken":"a","clientToken":"c","profileId":"i","profileName":"n","apiToken":null})",
       std::nullopt},
      {"extra key and other order",
       R"( {"skin":{"x":1},"profileName":"n","apiToken":"t","profileId":"i","clientToken":"c",)"
       R"("accessToken":"a"}
)",
       std::string("t")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_stored_session(c.text);
    ASSERT_OK(parsed);
    // The outer parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(*parsed, (StoredSession{"a", "c", "i", "n", c.api_token}));
  }
}

TEST_F(SessionStoreTest, RefusesWhatIsNotASession) {
  // Leniency ends at wrong types: apiToken may be absent or null, but the number 5 is refused. A
  // second JSON value after the object is refused as well. All cases give one fixed text without
  // the reader's details.
  const char* const texts[] = {
      R"({"accessToken":"a","clientToken":"c","profileId":"i"})",
      R"({"accessToken":"a","clientToken":"c","profileId":"i","profileName":7})",
      R"({"accessToken":"a","clientToken":"c","profileId":"i","profileName":"n","apiToken":5})",
      R"({"accessToken":"a","clientToken":"c","profileId":"i","profileName":"n"} {})",
      R"(["a","c","i","n"])",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_ERROR_TEXT(parse_stored_session(text), "Локальная сессия повреждена");
  }
}

TEST_F(SessionStoreTest, CorruptFileFailsUntilReplaced) {
  write_session_text(R"({"accessToken":"a","clientToken":"c","profileId":"i"})");
  EXPECT_ERROR_TEXT(stored_session(env.app()), "Локальная сессия повреждена");
  // The second call must fail in the same way: the first failure may not be remembered as signed
  // out. Reading also leaves the damaged file where it is.
  EXPECT_ERROR_TEXT(stored_session(env.app()), "Локальная сессия повреждена");
  EXPECT_TRUE(std::filesystem::exists(env.session_file()));

  // As a sign-in does it.
  ASSERT_OK(save_session(env.app(), sample_session()));
  ASSERT_OK(replace_cached_session(sample_session()));
  auto session = stored_session(env.app());
  ASSERT_OK(session);
  EXPECT_EQ(*session, sample_session());
}

TEST_F(SessionStoreTest, CorruptFileIsReadAgainAfterItIsFixedOnDisk) {
  write_session_text("{");
  EXPECT_ERROR_TEXT(stored_session(env.app()), "Локальная сессия повреждена");
  ASSERT_OK(save_session(env.app(), sample_session()));
  // The cache is not replaced here, so the session can only come from a fresh read of the file.
  auto session = stored_session(env.app());
  ASSERT_OK(session);
  EXPECT_EQ(*session, sample_session());
}

TEST_F(SessionStoreTest, PresentButUnreadableFileGivesTheSystemText) {
  // This creates a directory at the path of the session file itself, so the path exists but
  // reading it fails.
  std::filesystem::create_directories(env.session_file());
  EXPECT_ERROR_TEXT(stored_session(env.app()), "Is a directory");
  // Not cached: once the obstacle is gone the real state shows.
  std::filesystem::remove(env.session_file());
  auto session = stored_session(env.app());
  ASSERT_OK(session);
  EXPECT_FALSE(session->has_value());
}

// The session file is read with a bound: a huge file (a planted one, a
// runaway writer) is refused, not read into memory, and the cache stays
// unloaded until it is replaced.
TEST_F(SessionStoreTest, OversizedFileIsRefusedWithTheSystemText) {
  StoredSession padded = sample_session();
  padded.profile_name = std::string(2 * 1024 * 1024, 'x');
  // Saving has no such bound, so the 2 * 1024 * 1024 = 2097152 byte name reaches the disk. The
  // next call fails only because saving left the cache unloaded; a filled cache would have
  // returned the padded session.
  ASSERT_OK(save_session(env.app(), padded));
  EXPECT_ERROR_TEXT(stored_session(env.app()), "File too large");
  ASSERT_OK(save_session(env.app(), sample_session()));
  auto session = stored_session(env.app());
  ASSERT_OK(session);
  EXPECT_EQ(*session, sample_session());
}

TEST_F(SessionStoreTest, DataRootFailureIsPassedOn) {
  env.platform().fail_data_root("no home folder");
  EXPECT_ERROR_TEXT(stored_session(env.app()), "no home folder");
  EXPECT_ERROR_TEXT(save_session(env.app(), sample_session()), "no home folder");
  EXPECT_ERROR_TEXT(delete_session(env.app()), "no home folder");
}

TEST_F(SessionStoreTest, DeleteTwiceSucceedsBothTimes) {
  ASSERT_OK(save_session(env.app(), sample_session()));
  EXPECT_OK(delete_session(env.app()));
  EXPECT_FALSE(std::filesystem::exists(env.session_file()));
  // A file that is already gone counts as deleted.
  EXPECT_OK(delete_session(env.app()));
}

TEST_F(SessionStoreTest, CacheOfNoneWinsOverAFileOnDisk) {
  ASSERT_OK(save_session(env.app(), sample_session()));
  // Storing nullopt marks the cache as loaded and signed out. That differs from an unloaded cache,
  // which would have read the file saved above.
  ASSERT_OK(replace_cached_session(std::nullopt));
  auto session = stored_session(env.app());
  ASSERT_OK(session);
  EXPECT_FALSE(session->has_value());
}

TEST_F(SessionStoreTest, CallerGetsItsOwnCopy) {
  ASSERT_OK(replace_cached_session(sample_session()));
  auto first = stored_session(env.app());
  ASSERT_OK(first);
  (*first)->access_token = "changed by the caller";
  // No file was written, so this answer comes from the cache alone and would show the caller's
  // change if both shared one object.
  auto second = stored_session(env.app());
  ASSERT_OK(second);
  EXPECT_EQ(*second, sample_session());
}

// An exception escaping while the lock is held may leave the cache half
// changed; from then on no operation may trust it.
TEST(SessionCacheTest, HolderEndingAbnormallyBreaksTheCacheForGood) {
  AccountEnv env;
  // A broken cache stays broken even after reset_for_tests, so the shared one must not be used
  // here.
  SessionCache cache;
  ASSERT_OK(replace_cached_session(cache, sample_session()));

  std::thread holder([&] {
    try {
      (void)cache.with_lock([](SessionCache::State& state) {
        // The session was stored above, so the optional holds a value. Clearing one field before
        // the throw leaves a half-changed state.
        state.session->access_token.clear();
        throw std::runtime_error("interrupted half-way");
      });
    } catch (const std::runtime_error&) {
    }
  });
  holder.join();

  EXPECT_TRUE(cache.broken());
  // There is no session file in this environment, so falling back to the disk would report signed
  // out. The error shows that no such fallback happens.
  EXPECT_ERROR_TEXT(stored_session(env.app(), cache), "Кэш сессии недоступен");
  EXPECT_ERROR_TEXT(replace_cached_session(cache, std::nullopt), "Кэш сессии недоступен");
  cache.reset_for_tests();
  EXPECT_ERROR_TEXT(stored_session(env.app(), cache), "Кэш сессии недоступен");
}

}  // namespace
}  // namespace quilmora
