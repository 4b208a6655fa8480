// Our ZMODEM pipeline and engines against lrzsz's sz and rz, joined by socat on pipes.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Goes unquoted into socat's address strings, where spaces separate arguments, so this path must
// not contain any.
const std::string kPeer = MVK_ZMODEM_PEER;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp fills in the X's in place; the pid in the name shows which run a leftover folder
    // belongs to.
    std::string tmpl = (fs::temp_directory_path() / ("mvk-zmodem-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The same size and seed always give the same bytes. Random bytes take in every control character,
// so the escaping on the line is put to work as well.
void write_file(const fs::path& p, std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<char> data(size);
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

std::string sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // This text never equals a hex digest, so a file that did not arrive fails the comparison with
  // its source.
  if (!in) return "missing";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read comes up short and ends the loop, but gcount still tells how many bytes it
    // brought. An empty file adds zero bytes and gets the digest of empty input.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::ostringstream o;
  // Written one hex digit at a time so that leading zeros stay: a byte of 10 becomes "0a".
  for (unsigned i = 0; i < len; ++i) o << std::hex << (md[i] >> 4) << (md[i] & 15);
  return o.str();
}

struct Run {
  bool timed_out = false;
  std::string log;  // standard error of both sides
  bool has(const std::string& s) const { return log.find(s) != std::string::npos; }
};

// socat joins the lrzsz command (run by the shell in `cwd`, its exit status reported on standard
// error as "lrzsz-exit=N") with one of our programs.
Run join(const fs::path& cwd, const std::string& lrzsz, const std::string& ours,
         std::chrono::seconds limit = std::chrono::seconds(90), const char* block = "-b65536") {
  // Lies in the folder where the lrzsz command runs, and is deleted before join() returns so that
  // it does not count among the transferred files.
  fs::path log = cwd / ".log";
  // The echo runs whether the command succeeds or not. It writes to standard error, because
  // standard output carries the protocol.
  std::string left = "SYSTEM:cd " + cwd.string() + " && " + lrzsz + "; echo lrzsz-exit=$? >&2";
  std::string right = "EXEC:" + ours;
  pid_t pid = ::fork();
  // The child leads a process group of its own, so that a timeout can kill socat and the programs
  // on both sides with one signal to the negative pid.
  if (pid == 0) {
    ::setpgid(0, 0);
    // The copy at descriptor 2 survives exec and is inherited by both sides, so their messages and
    // the exit line end up in one log.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::execl("/usr/bin/socat", "socat", block, left.c_str(), right.c_str(), nullptr);
    // Reached only when socat cannot be executed. _exit leaves without running the exit handlers
    // of the test program that was forked.
    _exit(127);
  }
  Run r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Filled in but not looked at: the tests judge a run by its log and by timed_out.
  int status = 0;
  // Zero means that socat still runs. Polling, and not a blocking wait, is what makes the time
  // limit possible.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(log);
  r.log.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(log);
  return r;
}

std::string peer(const std::string& args) { return kPeer + " " + args; }

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted to be comparable with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;

}  // namespace

// sz sends into our receiver: every size, and sz's framing options.
TEST(ZmodemLrzsz, DownloadFromSz) {
  struct Case {
    std::string options;
    std::vector<std::size_t> sizes;
  };
  std::vector<Case> cases = {
      {"", {0}}, {"", {1}}, {"", {KiB}}, {"", {MiB}}, {"", {64 * MiB}},
      {"", {3 * KiB, 0, 200 * KiB}},  // several files in one exchange
      {"-8", {MiB}}, {"-w 4096", {MiB}}, {"-l 512", {MiB}}, {"-e", {MiB}}, {"-e -8", {300 * KiB}},
  };
  for (auto& c : cases) {
    TempDir t;
    fs::create_directory(t.path / "src");
    std::string names;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // Each file of a batch has its own seed, so contents that land under the wrong name show up
      // in the digests.
      write_file(t.path / "src" / ("file" + std::to_string(i) + ".bin"), c.sizes[i], 7 + static_cast<unsigned>(i));
      names += " src/file" + std::to_string(i) + ".bin";
    }
    // The dl folder is not made beforehand; the receiver has to create it.
    auto r = join(t.path, "sz -q " + c.options + names, peer("recv " + (t.path / "dl").string()));
    // Placed after the run because the trace includes its log, which then appears with each
    // failure below.
    SCOPED_TRACE("sz " + c.options + names + "\n" + r.log);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.has("lrzsz-exit=0"));
    EXPECT_TRUE(r.has(R"("kind":"finished","direction":"download")"));
    EXPECT_FALSE(r.has(R"("kind":"failed")"));
    std::vector<fs::path> want;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      std::string n = "file" + std::to_string(i) + ".bin";
      want.push_back(n);
      // An exit status of 0 alone does not prove the content, so source and copy are compared by
      // digest.
      EXPECT_EQ(sha256(t.path / "dl" / n), sha256(t.path / "src" / n)) << n;
      EXPECT_TRUE(r.has(R"("kind":"fileCompleted","name":")" + n + R"(","path":")" +
                        (t.path / "dl" / n).string() + R"(","bytes":)" + std::to_string(c.sizes[i])));
    }
    std::sort(want.begin(), want.end());
    // Compares the whole listing, so an extra file fails the test just as a missing one does.
    EXPECT_EQ(entries(t.path / "dl"), want) << "no part file may remain";
  }
}

// Our sender uploads into rz, plain and with rz asking for escaped control characters.
TEST(ZmodemLrzsz, UploadIntoRz) {
  struct Case {
    std::string options;
    std::vector<std::size_t> sizes;
  };
  std::vector<Case> cases = {
      {"", {0}}, {"", {1}}, {"", {KiB}}, {"", {MiB}}, {"", {64 * MiB}},
      {"", {5 * KiB, 0, 300 * KiB}}, {"-e", {MiB}}, {"-e", {1, 1025}},
  };
  for (auto& c : cases) {
    TempDir t;
    fs::create_directory(t.path / "src");
    fs::create_directory(t.path / "up");
    std::string paths;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      auto p = t.path / "src" / ("up" + std::to_string(i) + ".bin");
      write_file(p, c.sizes[i], 11 + static_cast<unsigned>(i));
      paths += " " + p.string();
    }
    // rz stores into its working directory, so it is started in the folder where the files are
    // expected.
    auto r = join(t.path / "up", "rz -q " + c.options, peer("send" + paths));
    SCOPED_TRACE("rz " + c.options + paths + "\n" + r.log);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.has("lrzsz-exit=0"));
    EXPECT_TRUE(r.has(R"("kind":"finished","direction":"upload")"));
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      std::string n = "up" + std::to_string(i) + ".bin";
      EXPECT_EQ(sha256(t.path / "up" / n), sha256(t.path / "src" / n)) << n;
      // The sender knows no path on the far side, so the event of an upload carries null there.
      EXPECT_TRUE(r.has(R"("kind":"fileCompleted","name":")" + n + R"(","path":null,"bytes":)" +
                        std::to_string(c.sizes[i])));
    }
  }
}

// A relay that flips bits on the way to the receiving side: both receivers notice, ask for the
// data again from the last good offset, and the file still arrives whole. rz gives up after a
// number of errors of its own, and each flip costs as many as there is data on the way, so that
// pair runs over small buffers.
TEST(ZmodemLrzsz, BitFlipsRecoverThroughRepositioning) {
  TempDir t;
  write_file(t.path / "noisy.bin", 2 * MiB, 3);
  {
    // Everything after the bare -- is the command of our own program, which the relay starts and
    // stands in front of.
    auto r = join(t.path, "sz -q noisy.bin",
                  peer("relay --flip-in 300000 --skip 2000 -- " + peer("recv " + (t.path / "dl").string())));
    SCOPED_TRACE(r.log);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.has(R"("kind":"finished","direction":"download")"));
    // Without a single flip the run would pass and prove nothing about recovery.
    EXPECT_FALSE(r.has("relay flipped 0 bytes"));
    EXPECT_EQ(sha256(t.path / "dl" / "noisy.bin"), sha256(t.path / "noisy.bin"));
  }
  {
    fs::create_directory(t.path / "up");
    // The blocks of 4096 bytes are a sixteenth of what join() uses by default, which keeps less
    // data on the way when an error is noticed.
    auto r = join(t.path / "up", "rz -q",
                  peer("relay --flip-out 300000 --skip 2000 -- " + peer("send " + (t.path / "noisy.bin").string())),
                  std::chrono::seconds(90), "-b4096");
    SCOPED_TRACE(r.log);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.has("lrzsz-exit=0"));
    EXPECT_TRUE(r.has(R"("kind":"finished","direction":"upload")"));
    EXPECT_FALSE(r.has("relay flipped 0 bytes"));
    EXPECT_EQ(sha256(t.path / "up" / "noisy.bin"), sha256(t.path / "noisy.bin"));
  }
}

// Ctrl-C on our side mid-file ends both programs; a cancelled download leaves no file.
TEST(ZmodemLrzsz, CancelMidTransferEndsBothSides) {
  TempDir t;
  write_file(t.path / "big.bin", 16 * MiB, 5);
  {
    // A limit of 30 seconds is enough here: a side that keeps waiting after the cancel is reported
    // as timed out, well before the usual 90.
    auto r = join(t.path, "sz -q big.bin",
                  peer("recv " + (t.path / "dl").string() + " --cancel-after 1000000"),
                  std::chrono::seconds(30));
    SCOPED_TRACE(r.log);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.has(R"("kind":"cancelled")"));
    // Any status but 0 will do, since the test asks only that sz does not take the transfer for a
    // success.
    EXPECT_FALSE(r.has("lrzsz-exit=0"));
    // Listing the folder throws when it does not exist, so this also shows that the receiver had
    // made it and then cleaned up.
    EXPECT_TRUE(entries(t.path / "dl").empty());
  }
  {
    fs::create_directory(t.path / "up");
    auto r = join(t.path / "up", "rz -q", peer("send " + (t.path / "big.bin").string() + " --cancel-after 1000000"),
                  std::chrono::seconds(30));
    SCOPED_TRACE(r.log);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.has(R"("kind":"cancelled")"));
    EXPECT_FALSE(r.has("lrzsz-exit=0"));
    // rz may leave a partial file or none at all. Both pass, as "missing" differs from the digest
    // of the source too.
    EXPECT_NE(sha256(t.path / "up" / "big.bin"), sha256(t.path / "big.bin"));
  }
}

// A remote name can never reach outside the download folder nor replace a file there, whatever
// the collision setting.
TEST(ZmodemLrzsz, DownloadsNeverReplaceFiles) {
  // Both settings must end the same way: even "overwrite" keeps the old file and stores the new
  // one under another name.
  for (std::string policy : {"rename", "overwrite"}) {
    TempDir t;
    fs::create_directory(t.path / "dl");
    write_file(t.path / "report.txt", 4000, 1);
    // Different size and seed from the file being sent, so the digests tell the two apart.
    write_file(t.path / "dl" / "report.txt", 10, 2);
    std::string before = sha256(t.path / "dl" / "report.txt");
    auto r = join(t.path, "sz -q report.txt",
                  peer("recv " + (t.path / "dl").string() + " --collision " + policy));
    SCOPED_TRACE(policy + "\n" + r.log);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.has(R"("kind":"finished","direction":"download")"));
    EXPECT_EQ(sha256(t.path / "dl" / "report.txt"), before);
    // The arriving file gets the first free numbered name and must be complete there.
    EXPECT_EQ(sha256(t.path / "dl" / "report (1).txt"), sha256(t.path / "report.txt"));
  }
  // "skip" is tried apart from the others because nothing at all may be stored.
  TempDir t;
  fs::create_directory(t.path / "dl");
  write_file(t.path / "dl" / "a.txt", 10, 2);
  write_file(t.path / "a.txt", 20, 3);
  auto r = join(t.path, "sz -q a.txt", peer("recv " + (t.path / "dl").string() + " --collision skip"));
  SCOPED_TRACE(r.log);
  // The delimiter x is needed because the expected text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string early.
  EXPECT_TRUE(r.has(R"x("kind":"fileSkipped","name":"a.txt","reason":"a.txt already exists (skipped)")x"));
  // A skipped file does not make the exchange fail; it still ends as finished.
  EXPECT_TRUE(r.has(R"("kind":"finished","direction":"download")"));
  // A single entry rules out a renamed copy such as "a (1).txt".
  EXPECT_EQ(entries(t.path / "dl"), std::vector<fs::path>{"a.txt"});
}
