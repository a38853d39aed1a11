/*
 * Connects an SSL object to the RecordQueues kept as the BIO's data pointer. Bytes SSL writes are
 * appended to the outgoing queue, and reads consume what the owner has lent or pushed in. Nothing
 * here waits: a read with no input asks for a retry, so the owner has to supply data and call SSL
 * again.
 */
#include "core/net/internal/record_bio.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace brindlex::net::internal {

namespace {

RecordQueues* QueuesOf(BIO* bio) { return static_cast<RecordQueues*>(BIO_get_data(bio)); }

int Write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  RecordQueues* q = QueuesOf(bio);
  // A stream has no write boundaries, so bytes join the last waiting buffer; in datagram mode
  // writes of 50 and 60 bytes stay two elements.
  if (!q->datagram && !q->out.empty()) {
    q->out.back().insert(q->out.back().end(), data, data + len);
  } else if (!q->spare.empty()) {
    q->out.push_back(std::move(q->spare.back()));
    q->spare.pop_back();
    q->out.back().assign(data, data + len);
  } else {
    q->out.emplace_back(data, data + len);
  }
  return len;
}

int Read(BIO* bio, char* buf, int len) {
  BIO_clear_retry_flags(bio);
  RecordQueues* q = QueuesOf(bio);
  if (q->datagram && !q->lent.empty()) {
    const int n = std::min<int>(len, static_cast<int>(q->lent.size()));
    std::memcpy(buf, q->lent.data(), n);
    // Emptying the view makes the datagram readable once; whatever did not fit in len is dropped
    // with it.
    q->lent = {};
    return n;
  }
  if (q->in.empty()) {
    // Without the retry flag, SSL would take the -1 for a fatal error instead of a wish to read
    // more.
    BIO_set_retry_read(bio);
    return -1;
  }
  std::vector<uint8_t>& front = q->in.front();
  if (q->datagram) {
    const int n = std::min<int>(len, static_cast<int>(front.size()));
    std::memcpy(buf, front.data(), n);
    q->in.pop_front();
    return n;
  }
  const int n = std::min<int>(len, static_cast<int>(front.size() - q->in_offset));
  std::memcpy(buf, front.data() + q->in_offset, n);
  // A 10-byte front read with len 4 gives 4, 4 and 2 bytes; the offset goes 4, 8, then back to 0
  // as the buffer is popped.
  q->in_offset += n;
  if (q->in_offset == front.size()) {
    q->in.pop_front();
    q->in_offset = 0;
  }
  return n;
}

long Ctrl(BIO* bio, int cmd, long, void*) {
  RecordQueues* q = QueuesOf(bio);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DGRAM_SET_CONNECTED:
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
    case BIO_CTRL_DGRAM_SET_MTU:
      return 1;
    case BIO_CTRL_PENDING: {
      long n = static_cast<long>(q->lent.size());
      for (const auto& d : q->in) n += static_cast<long>(d.size());
      return n - static_cast<long>(q->in_offset);
    }
    case BIO_CTRL_WPENDING: {
      long n = 0;
      for (const auto& d : q->out) n += static_cast<long>(d.size());
      return n;
    }
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return 1200;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 48;
    default:
      return 0;
  }
}

int Create(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* Method() {
  // Built once, on first use, and shared by every BIO made here, so it is never freed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brindlex record queues");
    BIO_meth_set_write(m, Write);
    BIO_meth_set_read(m, Read);
    BIO_meth_set_ctrl(m, Ctrl);
    BIO_meth_set_create(m, Create);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewRecordBIO(RecordQueues* queues) {
  BIO* bio = BIO_new(Method());
  if (bio != nullptr) BIO_set_data(bio, queues);
  return bio;
}

}  // namespace brindlex::net::internal
