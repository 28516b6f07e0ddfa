#pragma once

#include <SC_Reply.h>
#include <boost/asio/ip/address.hpp>

/// The server's record of where a command came from. The server does not
/// ship its declaration, so the plug-ins declare a record with the same
/// layout; they copy it whole and otherwise only call its reply function.
struct ReplyAddress
{
  boost::asio::ip::address mAddress;
  int                      mProtocol; // 0 UDP, 1 TCP
  int                      mPort;
  int                      mSocket;
  ReplyFunc                mReplyFunc;
  void*                    mReplyData;
};

static_assert(sizeof(boost::asio::ip::address) == 32,
              "reply-address layout assumes the 32-byte address of Boost 1.74 on 64-bit");
static_assert(sizeof(ReplyAddress) == 64, "reply-address record must match the server's layout");
