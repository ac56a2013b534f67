// A slow link of the user's own, for tests: two private network namespaces
// joined by a veth pair, each end shaped by a token bucket (tc tbf), the
// server's end at 10.201.0.1 and the client's at 10.201.0.2. The namespaces
// get names no other test or run uses and are deleted, with the veth pair,
// when the object goes. Where the machine does not allow it (not root, no ip
// or tc, no network namespaces) ready() is false and why() says why; tests
// skip then.
//
// A test moves its own thread into one side with a guard (Inside): a server
// or korvel started from that thread runs in that namespace.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::test {

class SlowLink {
 public:
  // `tbf` is the shaping of each end, e.g. "rate 2mbit burst 8kb limit 64kb".
  explicit SlowLink(const std::string& tbf = "rate 2mbit burst 8kb limit 64kb");
  ~SlowLink();
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  static constexpr const char* kServerAddress = "10.201.0.1";

  // The calling thread is in the namespace until the guard goes.
  class Inside {
   public:
    Inside(const std::string& netns);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    int home_ = -1;  // the thread's own namespace
  };
  Inside server_side() const { return Inside(server_); }
  Inside client_side() const { return Inside(client_); }

  // Bytes of frames the client's end has received so far.
  std::uint64_t client_received() const;
  // TCP segments the server's side has sent again so far.
  std::uint64_t server_retransmitted() const;

 private:
  std::string server_;
  std::string client_;
  bool made_ = false;
  bool ready_ = false;
  std::string why_;
};

}  // namespace korvel::test
