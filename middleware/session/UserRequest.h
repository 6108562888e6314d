// TSendRequestThread: the message channel's send thread.
//
// While the connection is connected it takes requests from the connection's request ring and writes
// each as one packet, straight from the parcel's memory, in pieces of at most 32,768 bytes. A
// packet that cannot be written whole reports a channel failure to the connection's main thread.
// When the ring is empty the thread sleeps until a push wakes it.
//
// Thread contract: created and stopped by the connection (see TChannelThread).
#pragma once

#include <memory>

#include "middleware/session/ChannelThread.h"

namespace ferrolin {

class TBCustomWinSocket;
class TKvParcel;
class TUserConnection;

class TSendRequestThread final : public TChannelThread {
 public:
  TSendRequestThread(TUserConnection& owner, std::shared_ptr<TBCustomWinSocket> socket)
      : owner_(owner), socket_(std::move(socket)) {}

 private:
  void Execute() override;
  bool SendPacket(TKvParcel& parcel);

  TUserConnection& owner_;
  std::shared_ptr<TBCustomWinSocket> socket_;
};

}  // namespace ferrolin
