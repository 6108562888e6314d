/*
 * Builds a TNotice from a pushed parcel, converting each of the four UTF-16 goods to a QString in
 * the struct's field order.
 */
#include "client/Notice.h"

#include "middleware/formats/KvParcel.h"

namespace ferrolin {

TNotice NoticeFromParcel(const TKvParcel& parcel) {
  const auto text = [&](const char* name) {
    return QString::fromStdU16String(parcel.GetWideStringGoods(name));
  };
  return {text("title"), text("title_url"), text("nr"), text("nr_url")};
}

}  // namespace ferrolin
