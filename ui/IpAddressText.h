#pragma once

#include <QtCore/QString>

#include <boost/asio/ip/address.hpp>

// Whether the text is an IPv4 or IPv6 address as the standard parser reads it.
inline bool isIpAddressText(const QString& text)
{
    boost::system::error_code error;
    boost::asio::ip::make_address(text.toUtf8().toStdString(), error);
    return !error;
}
