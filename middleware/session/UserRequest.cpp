/*
 * Sends the connection's queued request parcels on the send thread. Execute pops a request only
 * while the owner is connected, and sleeps on its wake handle when none is queued. SendPacket
 * writes the prepared packet in pieces and reports whether every byte went out. A failed send
 * posts one channel failure and parks the thread until it is woken.
 */
#include "middleware/session/UserRequest.h"

#include <algorithm>

#include "middleware/session/UserConnection.h"
#include "middleware/session/VorskSocket.h"

namespace ferrolin {
namespace {

constexpr int kSendPiece = 32768;

}  // namespace

void TSendRequestThread::Execute() {
  while (!Terminated()) {
    std::unique_ptr<TKvParcel> parcel;
    if (owner_.Connected()) parcel = owner_.PopRequest();
    if (!parcel) {
      WaitForWake();
      continue;
    }
    const bool sent = socket_->Connected() && SendPacket(*parcel);
    parcel.reset();
    if (!sent && !Terminated()) {
      owner_.PostChannelFailure();
      WaitForWake();  // nothing more goes out on a failed channel
    }
  }
}

bool TSendRequestThread::SendPacket(TKvParcel& parcel) {
  const char* packet;
  int size;
  try {
    packet = parcel.PreparePacket();
    size = static_cast<int>(parcel.PacketSize());
  } catch (const std::exception&) {
    return false;
  }
  int position = 0;
  // A result of -2 means the socket is gone. A result of -1 means it would block, so the thread
  // waits with no timeout for it to become writable. If the loop stops early on termination or
  // disconnect, position < size and the result is false. For example, a 70,000-byte packet sent
  // whole goes out as 32,768 + 32,768 + 4,464 bytes.
  while (position < size && !Terminated() && owner_.Connected() && socket_->Connected()) {
    int result;
    try {
      result = socket_->SendData(packet + position, std::min(kSendPiece, size - position));
    } catch (const std::exception&) {
      return false;
    }
    if (result == -2) return false;
    if (result == -1) {
      socket_->WaitWritable(WakeHandle(), std::chrono::milliseconds(-1));
      continue;
    }
    position += result;
  }
  return position == size;
}

}  // namespace ferrolin
