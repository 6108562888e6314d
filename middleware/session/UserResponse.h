// TReceiveResponseThread: the message channel's receive thread.
//
// It sleeps in poll() until bytes arrive, reads exactly the bytes waiting, cuts packets with the
// message channel's rules (32 bytes before a CR, no upper length, surplus starts the next packet),
// loads each image into a parcel keyed with the connection's transfer key and pushes it onto the
// response ring, which tells the main thread. A broken stream, an image that does not load or holds
// no goods, or the peer going away reports a channel failure; the thread then reads nothing more.
//
// Thread contract: created and stopped by the connection (see TChannelThread).
#pragma once

#include <memory>

#include "middleware/formats/PacketFraming.h"
#include "middleware/session/ChannelThread.h"

namespace ferrolin {

class TBCustomWinSocket;
class TUserConnection;

class TReceiveResponseThread final : public TChannelThread {
 public:
  TReceiveResponseThread(TUserConnection& owner, std::shared_ptr<TBCustomWinSocket> socket)
      : owner_(owner), socket_(std::move(socket)), cutter_(kMessageChannelLimits) {}

 private:
  void Execute() override;
  // Reads what is waiting and hands out every complete packet; false when the channel failed.
  bool ReceiveWaiting();
  bool DeliverPackets();

  TUserConnection& owner_;
  std::shared_ptr<TBCustomWinSocket> socket_;
  TPacketCutter cutter_;
};

}  // namespace ferrolin
