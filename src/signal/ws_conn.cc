// WebSocket connections: the blocking calls of WsConn on top of the I/O thread.
#include "signal/ws_impl.h"

namespace sig {

// Turns asynchronous Beast operations into calls that block. Read, Write and Ping each post a step
// to the connection's I/O thread and wait on an event that the completion handler sets; the
// setters and Close post and return at once. Results travel in a shared block held by both sides,
// because the waiter may wake and leave while the handler is still inside Set.
WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Dropping the last reference runs the Impl destructor, which waits for the I/O thread and joins
// it. That must not happen on the I/O thread itself, for instance inside the OnControl function.
WsConn::~WsConn() = default;

base::Result<std::string> WsConn::Read() {
  struct Out {
    base::Event ev;
    base::Error err;
    std::string msg;
  };
  auto out = std::make_shared<Out>();
  Impl* im = impl_.get();
  // Reads frame by frame so that an oversized message fails at once, without waiting for a
  // closing handshake the peer may never answer.
  auto step = std::make_shared<std::function<void()>>();
  // Ends the read on success and failure alike. The step function holds a pointer to itself, so it
  // has to be cleared here or it would never be freed; emptying rbuf lets the next message start
  // clean.
  auto finish = [im, out, step](base::Error err) {
    if (err) {
      out->err = std::move(err);
    } else {
      out->msg = beast::buffers_to_string(im->rbuf.data());
    }
    im->rbuf.consume(im->rbuf.size());
    *step = nullptr;  // drops the self-reference
    out->ev.Set();
  };
  *step = [im, step, finish] {
    bool started = false;
    im->WithWs([&](auto& w) {
      started = true;
      w.async_read_some(im->rbuf, 16384, [im, step, finish, &w](beast::error_code ec, size_t) {
        if (ec) return finish(im->Err(ec));
        // Checked after each chunk of at most 16384 bytes. With a limit of 20000 the buffer can
        // reach 36384 bytes before the read fails; a limit of 0 turns this check off.
        if (im->readLimit && im->rbuf.size() > im->readLimit) {
          im->CloseSocket();
          return finish(base::Error::New("websocket: read limit exceeded"));
        }
        if (w.is_message_done()) return finish({});
        (*step)();
      });
    });
    if (!started) finish(base::Error::New(std::string(kClosedText)));
  };
  net::post(im->ioc, [step] { (*step)(); });
  out->ev.Wait();
  if (out->err) return out->err;
  return std::move(out->msg);
}

base::Error WsConn::Write(std::string_view text, base::Deadline deadline) {
  if (impl_->closed) return base::Error::New(std::string(kClosedText));
  struct Out {
    base::Event ev;
    base::Error err;
    std::string data;
  };
  auto out = std::make_shared<Out>();
  out->data.assign(text);
  Impl* im = impl_.get();
  net::post(im->ioc, [im, out, deadline] {
    // The timer is armed before the write starts so that it covers the whole operation, and the
    // completion handler disarms it.
    im->Arm(im->writeTimer, im->writeGen, deadline);
    im->WithWs([&](auto& w) {
      w.text(true);
      // net::buffer only points at the text; the handler's copy of out keeps it alive until the
      // write completes.
      w.async_write(net::buffer(out->data), [im, out](beast::error_code ec, size_t) {
        if (!im->closed) im->Arm(im->writeTimer, im->writeGen, std::nullopt);
        if (ec) out->err = im->Err(ec);
        out->ev.Set();
      });
    });
  });
  out->ev.Wait();
  return out->err;
}

base::Error WsConn::Ping(std::string_view payload, base::Deadline deadline) {
  if (impl_->closed) return base::Error::New(std::string(kClosedText));
  struct Out {
    base::Event ev;
    base::Error err;
  };
  auto out = std::make_shared<Out>();
  Impl* im = impl_.get();
  websocket::ping_data pd;
  // A control frame carries at most 125 bytes of payload, so a longer one is cut: 200 bytes go out
  // as the first 125.
  pd.assign(payload.data(), std::min<size_t>(payload.size(), pd.max_size()));
  net::post(im->ioc, [im, out, pd, deadline] {
    // Ping has its own timer and generation, so finishing a ping does not disarm the deadline of a
    // Write in progress.
    im->Arm(im->pingTimer, im->pingGen, deadline);
    im->WithWs([&](auto& w) {
      w.async_ping(pd, [im, out](beast::error_code ec) {
        if (!im->closed) im->Arm(im->pingTimer, im->pingGen, std::nullopt);
        if (ec) out->err = im->Err(ec);
        out->ev.Set();
      });
    });
  });
  out->ev.Wait();
  return out->err;
}

void WsConn::SetReadDeadline(base::Deadline d) {
  Impl* im = impl_.get();
  net::post(im->ioc, [im, d] {
    if (!im->closed) im->Arm(im->readTimer, im->readGen, d);
  });
}

void WsConn::SetReadLimit(size_t bytes) {
  Impl* im = impl_.get();
  net::post(im->ioc, [im, bytes] { im->readLimit = bytes; });
}

void WsConn::OnControl(std::function<void(Control)> fn) {
  Impl* im = impl_.get();
  // The function is stored on the I/O thread, where the control callback reads it. Beast handles
  // control frames while a read is in progress, so nothing is reported unless a Read is pending.
  net::post(im->ioc, [im, fn = std::move(fn)]() mutable { im->onControl = std::move(fn); });
}

void WsConn::Close() {
  Impl* im = impl_.get();
  // The flag is set at once, so a later Write or Ping fails without posting. Only the call that
  // flips it posts CloseSocket.
  if (im->closed.exchange(true)) return;
  net::post(im->ioc, [im] { im->CloseSocket(); });
}

std::string WsConn::RemoteIP() const {
  // Read without a lock: the address is written before the WsConn exists and not changed
  // afterwards.
  return impl_->remoteIP;
}
}  // namespace sig
