// TNotice: a notice the node pushed to every client or to this computer, as the popup shows it.
#pragma once

#include <QString>

namespace ferrolin {

class TKvParcel;

struct TNotice {
  QString Title;
  QString TitleUrl;
  QString Nr;  // the content
  QString NrUrl;
};

// The notice in a pushed parcel: goods title, title_url, nr and nr_url (a missing goods reads as
// empty).
TNotice NoticeFromParcel(const TKvParcel& parcel);

}  // namespace ferrolin
