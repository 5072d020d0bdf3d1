#pragma once
// Every code an error reply can carry in its X-Error-Code header: the stable
// name a client keys on instead of the reply's text, which stays as it always
// was. This file is the one list: the front end's labels are checked against
// it (one label per code, no label without a code), so a code is added here
// and nowhere else. Names are lower camel case, like the import preview's
// problem codes (fieldCount, unclosedQuote).
#include <string_view>

namespace crm::codes {

// Replies of the HTTP layer itself, named after their status (ErrorCodeOfStatus).
inline constexpr std::string_view kBadRequest = "badRequest";              // 400
inline constexpr std::string_view kForbidden = "forbidden";                // 403
inline constexpr std::string_view kNotFound = "notFound";                  // 404
inline constexpr std::string_view kMethodNotAllowed = "methodNotAllowed";  // 405, the login's too
inline constexpr std::string_view kTooLarge = "tooLarge";                  // 413
inline constexpr std::string_view kInvalidRange = "invalidRange";          // 416
inline constexpr std::string_view kHeadersTooLarge = "headersTooLarge";    // 431
inline constexpr std::string_view kInternal = "internal";                  // 500
inline constexpr std::string_view kNotImplemented = "notImplemented";      // 501
inline constexpr std::string_view kUnavailable = "unavailable";            // 503

// The login and the token check.
inline constexpr std::string_view kInvalidLoginRequest = "invalidLoginRequest";
inline constexpr std::string_view kWrongCredentials = "wrongCredentials";
inline constexpr std::string_view kTooManyLogins = "tooManyLogins";
inline constexpr std::string_view kTokenFailed = "tokenFailed";
inline constexpr std::string_view kTokenMissing = "tokenMissing";
inline constexpr std::string_view kInvalidAuthHeader = "invalidAuthHeader";
inline constexpr std::string_view kInvalidToken = "invalidToken";
// The token names an account that has been disabled since.
inline constexpr std::string_view kAccountDisabled = "accountDisabled";

// Accounts (a member reaching an admin route gets kForbidden).
inline constexpr std::string_view kInvalidUsername = "invalidUsername";
inline constexpr std::string_view kReservedUsername = "reservedUsername";  // the owner filter's words
inline constexpr std::string_view kPasswordTooShort = "passwordTooShort";
inline constexpr std::string_view kInvalidRole = "invalidRole";
inline constexpr std::string_view kUsernameTaken = "usernameTaken";
inline constexpr std::string_view kUserNotFound = "userNotFound";
// The settings' administrator is no stored account: it cannot be made or changed.
inline constexpr std::string_view kSettingsAdmin = "settingsAdmin";
inline constexpr std::string_view kWrongCurrentPassword = "wrongCurrentPassword";
// Changing one's own password needs a stored account.
inline constexpr std::string_view kNoStoredAccount = "noStoredAccount";

// Records and their lists. The parameter codes' texts quote the value sent.
inline constexpr std::string_view kInvalidJson = "invalidJSON";
inline constexpr std::string_view kInvalidFollowUpTime = "invalidFollowUpTime";
inline constexpr std::string_view kInvalidCompletionTime = "invalidCompletionTime";
inline constexpr std::string_view kCustomerNotFound = "customerNotFound";
inline constexpr std::string_view kFollowUpNotFound = "followUpNotFound";
inline constexpr std::string_view kInvalidSortKey = "invalidSortKey";
inline constexpr std::string_view kInvalidOrder = "invalidOrder";
inline constexpr std::string_view kInvalidFromTime = "invalidFromTime";
inline constexpr std::string_view kInvalidToTime = "invalidToTime";
inline constexpr std::string_view kInvalidDone = "invalidDone";
inline constexpr std::string_view kInvalidFilter = "invalidFilter";
// The history and its restore.
inline constexpr std::string_view kHistoryEntryNotFound = "historyEntryNotFound";
inline constexpr std::string_view kNotRestorable = "notRestorable";  // the entry is no customer's deletion
inline constexpr std::string_view kRecordIdInUse = "recordIdInUse";  // a record holds the identifier again
// An owner a create or update names: no account has the name, or it is disabled.
inline constexpr std::string_view kUnknownOwner = "unknownOwner";
inline constexpr std::string_view kDisabledOwner = "disabledOwner";
// Follow-ups tied to their customer by identifier: a customerId that names
// no customer, a kind not among the kinds, and a customer delete's
// followUps parameter other than "delete".
inline constexpr std::string_view kUnknownCustomer = "unknownCustomer";
inline constexpr std::string_view kInvalidKind = "invalidKind";
inline constexpr std::string_view kInvalidFollowUpsParameter = "invalidFollowUpsParameter";
// A store could not read or write; the text says why (the system's words).
inline constexpr std::string_view kStoreFailed = "storeFailed";
// The health check: a store does not answer.
inline constexpr std::string_view kStoreUnavailable = "storeUnavailable";

// Bulk actions on customers and their undo.
inline constexpr std::string_view kInvalidBody = "invalidBody";      // no id list of 1 to 1000, or no action
inline constexpr std::string_view kTooManyIds = "tooManyIds";        // a list's `ids=` names more than 1000
inline constexpr std::string_view kBatchNotFound = "batchNotFound";  // no bulk action has the identifier
inline constexpr std::string_view kAlreadyUndone = "alreadyUndone";
inline constexpr std::string_view kNoHistory = "noHistory";  // the undo reads the history, which is not kept

// Exports.
inline constexpr std::string_view kInvalidExportFormat = "invalidExportFormat";
inline constexpr std::string_view kExportTextTooLong = "exportTextTooLong";
inline constexpr std::string_view kExportTooManyRows = "exportTooManyRows";
inline constexpr std::string_view kExportFailed = "exportFailed";          // the format refused a row otherwise
inline constexpr std::string_view kExportFileFailed = "exportFileFailed";  // the file could not be written

// The import (and its preview's refusal of a file).
inline constexpr std::string_view kInvalidPreview = "invalidPreview";
inline constexpr std::string_view kInvalidForm = "invalidForm";
inline constexpr std::string_view kFileMissing = "fileMissing";
inline constexpr std::string_view kInvalidWorkbook = "invalidWorkbook";
inline constexpr std::string_view kNoSheets = "noSheets";
inline constexpr std::string_view kInvalidSheet = "invalidSheet";
inline constexpr std::string_view kFileUnreadable = "fileUnreadable";
inline constexpr std::string_view kInvalidCsv = "invalidCSV";
inline constexpr std::string_view kDuplicateCheckFailed = "duplicateCheckFailed";
inline constexpr std::string_view kImportSaveFailed = "importSaveFailed";

// The import's and exports' choices: how rows match, what short rows do, the client's zone.
inline constexpr std::string_view kInvalidMatch = "invalidMatch";
inline constexpr std::string_view kInvalidShortRows = "invalidShortRows";
inline constexpr std::string_view kInvalidTimeZone = "invalidTimeZone";

// A customer's contact details and tags, as a create or an update sets them.
inline constexpr std::string_view kInvalidEmail = "invalidEmail";
inline constexpr std::string_view kInvalidPhone = "invalidPhone";
inline constexpr std::string_view kInvalidTags = "invalidTags";

// Saved views of the lists.
inline constexpr std::string_view kViewNotFound = "viewNotFound";
inline constexpr std::string_view kInvalidViewList = "invalidViewList";    // a list views are not kept for
inline constexpr std::string_view kInvalidViewName = "invalidViewName";    // empty, too long, control characters
inline constexpr std::string_view kViewNameTaken = "viewNameTaken";        // 409: the owner has one of that name
inline constexpr std::string_view kTooManyViews = "tooManyViews";          // 409: the owner's views of that list
inline constexpr std::string_view kInvalidViewQuery = "invalidViewQuery";  // a member of the wrong kind or size
inline constexpr std::string_view kUnknownViewKey = "unknownViewKey";      // a query member the lists do not take
inline constexpr std::string_view kUnknownViewFilter = "unknownViewFilter";
inline constexpr std::string_view kUnknownViewColumn = "unknownViewColumn";
// The mapped import, its updates and its undo.
inline constexpr std::string_view kInvalidMapping = "invalidMapping";      // the `mapping` form field
inline constexpr std::string_view kInvalidMode = "invalidMode";            // `mode` other than skip or update
inline constexpr std::string_view kInvalidHasHeader = "invalidHasHeader";  // `hasHeader` other than 1/0/true/false
inline constexpr std::string_view kNoIdColumn = "noIdColumn";              // match=id without a column mapped to id
inline constexpr std::string_view kImportNotFound = "importNotFound";      // no recorded import has the identifier
inline constexpr std::string_view kInvalidIdColumn = "invalidIdColumn";    // an export's `idColumn` other than 1
// A customer's deal and the pipeline's stages.
inline constexpr std::string_view kInvalidDealAmount = "invalidDealAmount";
inline constexpr std::string_view kInvalidCloseDate = "invalidCloseDate";
inline constexpr std::string_view kInvalidStages = "invalidStages";  // a stage list the rules refuse
inline constexpr std::string_view kInvalidCards = "invalidCards";    // the board's cards= parameter
// Searches and the database's limits.
inline constexpr std::string_view kSearchTooLong = "searchTooLong";  // `q` past its words or bytes
inline constexpr std::string_view kDatabaseBusy = "databaseBusy";    // 503: every database connection stayed busy
// The character set a CSV upload is read in: an `encoding` the import does not
// take, and a file that no accepted one (or not the chosen one) reads.
inline constexpr std::string_view kInvalidEncoding = "invalidEncoding";
inline constexpr std::string_view kUnreadableEncoding = "unreadableEncoding";

}  // namespace crm::codes
