/*
 * Reads response bytes on the receive thread and turns them into parcels for the owner's response
 * ring. Execute sleeps in WaitReadable. ReceiveWaiting then reads exactly the count the socket
 * reports and feeds it to the cutter, and DeliverPackets loads every complete packet the cutter
 * holds. Once a failure is posted, failed stays set and the loop only waits for wakes until it is
 * terminated.
 */
#include "middleware/session/UserResponse.h"

#include <string>

#include "middleware/formats/KvParcel.h"
#include "middleware/session/UserConnection.h"
#include "middleware/session/VorskSocket.h"

namespace ferrolin {

void TReceiveResponseThread::Execute() {
  bool failed = false;
  while (!Terminated()) {
    if (failed || !owner_.Connected()) {
      WaitForWake();
      continue;
    }
    // A wake or timeout just loops and checks again; NotConnected sleeps until the next wake.
    switch (socket_->WaitReadable(WakeHandle(), std::chrono::milliseconds(-1))) {
      case TBCustomWinSocket::TWaitResult::Ready:
        break;
      case TBCustomWinSocket::TWaitResult::NotConnected:
        WaitForWake();
        continue;
      default:
        continue;
    }
    if (!ReceiveWaiting() && !Terminated() && owner_.Connected()) {
      failed = true;
      owner_.PostChannelFailure();
    }
  }
}

bool TReceiveResponseThread::ReceiveWaiting() {
  int available;
  try {
    available = socket_->AvailableBytes();
  } catch (const std::exception&) {
    return false;
  }
  // AvailableBytes returns -1 when the count would block; this is treated as a read with nothing
  // lost.
  if (available == -1) return true;
  // Readable with nothing waiting: the peer has gone away.
  if (available <= 0) return false;
  std::string bytes(static_cast<std::size_t>(available), '\0');
  int got;
  try {
    got = socket_->ReceiveData(bytes.data(), available);
  } catch (const std::exception&) {
    return false;
  }
  // A short read counts as a channel failure, and the bytes read are not fed to the cutter.
  if (got != available) return false;
  cutter_.Feed(bytes);
  return DeliverPackets();
}

bool TReceiveResponseThread::DeliverPackets() {
  std::string image;
  for (;;) {
    switch (cutter_.Next(image)) {
      case TPacketCutter::TCutResult::NeedMore:
        return true;
      case TPacketCutter::TCutResult::Invalid:
        return false;
      case TPacketCutter::TCutResult::Packet:
        break;
    }
    auto parcel = std::make_unique<TKvParcel>();
    // An image that fails to load or holds no goods ends delivery with false, which Execute turns
    // into a channel failure. Any later packets still in the cutter are not delivered.
    if (!parcel->LoadFromBuffer(image) || parcel->GoodsCount() == 0) return false;
    parcel->SetCipherKey(owner_.TransferKey());
    // A full response ring loses the packet; the channel goes on.
    owner_.PushResponse(std::move(parcel));
  }
}

}  // namespace ferrolin
