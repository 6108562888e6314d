// TNodeServices: what the node offers its task handlers.
//
// Thread contract: any thread except the node's loop thread (PushNotice waits for the loop).
#pragma once

#include <string>

#include "middleware/protocol/WireIds.h"
#include "node/core/ConnectionTable.h"
#include "node/core/NodeSettings.h"

namespace ferrolin {

class TPollLoop;

// A notice for the clients' popups.
struct TNotice {
  // AllConnectionsMessage, or StrPropConnectionsMessage: the connections whose string property
  // equals ToStrProp.
  TResponseId ResponseId = TResponseId::AllConnectionsMessage;
  std::string ToStrProp;
  std::string FromUserId;
  std::u16string Title, TitleUrl, Nr, NrUrl;
};

class TNodeServices {
 public:
  virtual ~TNodeServices() = default;
  virtual const TNodeSettings& Settings() const = 0;
  virtual TConnectionTable& Connections() = 0;
  // Queues the notice on the chosen message connections (and hands it to the other nodes of a
  // cluster); returns how many were chosen here, or -1 when the other nodes could not be told
  // (then nothing was queued).
  virtual int PushNotice(const TNotice& notice) = 0;
  // The loop the node serves on, for handlers that run tasks there (TTaskHandler::StartOnLoop);
  // none when the node has no loop. Only while the handlers are made.
  virtual TPollLoop* Loop() { return nullptr; }
};

}  // namespace ferrolin
