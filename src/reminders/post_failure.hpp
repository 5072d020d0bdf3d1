#pragma once
// The text a failed post leaves in the reminder status (ReminderHealth),
// which anyone with a login can read: it names at most the webhook's host.
// The address's path carries the bot's token.
#include <string>
#include <string_view>

namespace crm::reminders {

// The failure text of one post as it may be shown: "<host>: <error>", with
// the webhook's address, its path and query, the longer pieces of its path
// and the signing secret removed wherever they occur in the error.
std::string DescribePostFailure(std::string_view webhook, std::string_view secret, std::string_view error);

// The same text without the host in front: what the log line shows.
std::string RedactPostFailure(std::string_view webhook, std::string_view secret, std::string_view error);

// The host of a webhook address, or the empty text when it does not read.
std::string WebhookHost(std::string_view webhook);

}  // namespace crm::reminders
