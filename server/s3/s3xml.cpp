/*
 * Parses S3's XML answers with expat into a small tree of named nodes, then each reader picks its
 * fields by child name. parse bounds the input's size and nesting, stops on any document type
 * declaration, and turns every failure into a reason string. parseRoot also refuses an Error root
 * for readers that expect a result, while readError accepts only that root. The writers build the
 * DeleteObjects and CompleteMultipartUpload bodies by plain string concatenation, escaping each
 * key and ETag.
 */
#include "server/s3/s3xml.h"

#include <expat.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace kz::s3::xml {

namespace {

// The document as a small tree. S3's answers are shallow and small, and a
// tree keeps each reader a plain lookup of named children.
struct Node {
    std::string name;
    // Character data that lies directly inside this element, appended across callbacks. It
    // includes whitespace between child elements, but text inside a child goes to that child.
    std::string text;
    std::vector<std::unique_ptr<Node>> children;

    // Returns the first child of that name; later ones with the same name are reached only by
    // iterating children.
    const Node* child(std::string_view n) const {
        for (const auto& c : children) {
            if (c->name == n) return c.get();
        }
        return nullptr;
    }
    // Gives an empty string both for a missing child and for an empty one; callers cannot tell the
    // two apart.
    std::string childText(std::string_view n) const {
        const Node* c = child(n);
        return c ? c->text : std::string();
    }
};

struct ParseState {
    std::unique_ptr<Node> root;
    // Open elements, innermost last. The pointers stay valid because moving a unique_ptr into root
    // or into children moves ownership, not the Node.
    std::vector<Node*> stack;
    bool tooDeep = false;
    // Kept so that the handlers can stop the parse they are called from.
    XML_Parser parser = nullptr;
};

// Element names are taken without a namespace prefix: S3 answers with a
// default namespace, some compatible servers with none.
std::string localName(const char* name) {
    // Keeps what follows the last colon, so "s3:Key" becomes "Key" and a name without a prefix is
    // kept whole.
    std::string_view n(name);
    size_t sep = n.rfind(':');
    if (sep != std::string_view::npos) n.remove_prefix(sep + 1);
    return std::string(n);
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
    auto* state = static_cast<ParseState*>(data);
    // The stack size is the number of open elements, so with MAX_DEPTH 16 the 17th nested element
    // stops the parse.
    if (state->stack.size() >= static_cast<size_t>(MAX_DEPTH)) {
        state->tooDeep = true;
        // XML_FALSE makes the stop final. XML_Parse then fails with XML_ERROR_ABORTED, and tooDeep
        // tells this cause apart from the others.
        XML_StopParser(state->parser, XML_FALSE);
        return;
    }
    auto node = std::make_unique<Node>();
    node->name = localName(name);
    Node* raw = node.get();
    if (state->stack.empty()) {
        if (state->root) { // a second root cannot happen in well-formed XML
            XML_StopParser(state->parser, XML_FALSE);
            return;
        }
        state->root = std::move(node);
    } else {
        state->stack.back()->children.push_back(std::move(node));
    }
    state->stack.push_back(raw);
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto* state = static_cast<ParseState*>(data);
    if (!state->stack.empty()) state->stack.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* text, int len) {
    auto* state = static_cast<ParseState*>(data);
    // Text outside any element is dropped. expat may split one run of text over several calls,
    // hence append.
    if (!state->stack.empty() && len > 0) state->stack.back()->text.append(text, static_cast<size_t>(len));
}

// A document type declaration is never part of an S3 answer; refusing it
// keeps entity expansion (and its blow-up) out entirely.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* state = static_cast<ParseState*>(data);
    XML_StopParser(state->parser, XML_FALSE);
}

std::unique_ptr<Node> parse(std::string_view body, std::string* why) {
    // Checked before a parser exists. It also keeps the int cast for XML_Parse in range, since the
    // limit is far below INT_MAX.
    if (body.size() > MAX_DOCUMENT_BYTES) {
        if (why) *why = "XML answer too large";
        return nullptr;
    }
    ParseState state;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) {
        if (why) *why = "XML parser unavailable";
        return nullptr;
    }
    state.parser = parser;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    // The whole body is in memory, so it is parsed in one call marked final.
    const XML_Status status = XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
    std::string error;
    // A successful status alone is not enough; a parse that produced no root element is a failure
    // too.
    if (status != XML_STATUS_OK || !state.root) {
        if (state.tooDeep) {
            error = "XML answer nested too deeply";
        } else if (XML_GetErrorCode(parser) == XML_ERROR_ABORTED) {
            error = "XML answer refused";
        } else {
            error = std::string("malformed XML answer: ") + XML_ErrorString(XML_GetErrorCode(parser));
        }
    }
    // Freed on every path once created, before the tree or the reason is returned.
    XML_ParserFree(parser);
    if (!error.empty() || !state.root) {
        if (why) *why = error.empty() ? "empty XML answer" : error;
        return nullptr;
    }
    return std::move(state.root);
}

// The readers go by the names of the fields, not by the root element's:
// compatible servers name the root differently (moto answers a completion
// with <CompleteMultipartUploadResponse>). Only an <Error> root is refused;
// the client tests for it before reading a result.
std::unique_ptr<Node> parseRoot(std::string_view body, std::string_view, std::string* why) {
    auto root = parse(body, why);
    if (!root) return nullptr;
    if (root->name == "Error") {
        if (why) *why = "error document where a result was expected";
        return nullptr;
    }
    return root;
}

// Accepts only ASCII decimal digits, with no sign or spaces. More than 20 characters cannot fit 64
// bits. The overflow test keeps value * 10 + digit ≤ UINT64_MAX. For "18446744073709551616", value
// 1844674407370955161 exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160, so it is refused; with
// a last digit of 5 the bound is ...161 and it is accepted.
bool toU64(const std::string& text, uint64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

} // namespace

bool readError(std::string_view body, Error* error) {
    // No reason is asked for: any failure here simply means the body is not an error document.
    auto root = parse(body, nullptr);
    if (!root || root->name != "Error") return false;
    error->code = root->childText("Code");
    error->message = root->childText("Message");
    return true;
}

bool readListBucketResult(std::string_view body, ListObjectsResult* result, std::string* why) {
    auto root = parseRoot(body, "ListBucketResult", why);
    if (!root) return false;
    *result = ListObjectsResult();
    for (const auto& c : root->children) {
        if (c->name == "Contents") {
            ListedObject object;
            object.key = c->childText("Key");
            object.eTag = c->childText("ETag");
            object.lastModified = c->childText("LastModified");
            const std::string size = c->childText("Size");
            // A missing Size leaves the size as ListedObject sets it by default; only a present,
            // non-numeric value fails.
            if (!size.empty() && !toU64(size, &object.size)) {
                if (why) *why = "bad object size in listing";
                return false;
            }
            result->objects.push_back(std::move(object));
        } else if (c->name == "CommonPrefixes") {
            result->commonPrefixes.push_back(c->childText("Prefix"));
        } else if (c->name == "Prefix") {
            result->prefix = c->text;
        } else if (c->name == "Delimiter") {
            result->delimiter = c->text;
        } else if (c->name == "EncodingType") {
            result->encodingType = c->text;
        } else if (c->name == "KeyCount") {
            if (!toU64(c->text, &result->keyCount)) {
                if (why) *why = "bad key count in listing";
                return false;
            }
        } else if (c->name == "IsTruncated") {
            // Only the exact text "true" counts; any other value reads as not truncated.
            result->isTruncated = c->text == "true";
        } else if (c->name == "NextContinuationToken") {
            result->nextContinuationToken = c->text;
        }
    }
    if (result->isTruncated && result->nextContinuationToken.empty()) {
        // Following such a page would list its first page again for ever.
        if (why) *why = "truncated listing without a continuation token";
        return false;
    }
    return true;
}

bool readInitiateMultipartUploadResult(std::string_view body, CreateMultipartUploadResult* result,
                                       std::string* why) {
    auto root = parseRoot(body, "InitiateMultipartUploadResult", why);
    if (!root) return false;
    result->uploadId = root->childText("UploadId");
    if (result->uploadId.empty()) {
        if (why) *why = "no upload id in answer";
        return false;
    }
    return true;
}

bool readCompleteMultipartUploadResult(std::string_view body, CompleteMultipartUploadResult* result,
                                       std::string* why) {
    auto root = parseRoot(body, "CompleteMultipartUploadResult", why);
    if (!root) return false;
    result->eTag = root->childText("ETag");
    result->location = root->childText("Location");
    return true;
}

bool readCopyResult(std::string_view body, std::string* eTag, std::string* lastModified, std::string* why) {
    auto root = parseRoot(body, "CopyObjectResult", why);
    if (!root) return false;
    *eTag = root->childText("ETag");
    *lastModified = root->childText("LastModified");
    if (eTag->empty()) {
        if (why) *why = "no ETag in copy answer";
        return false;
    }
    return true;
}

bool readDeleteResult(std::string_view body, DeleteObjectsResult* result, std::string* why) {
    auto root = parseRoot(body, "DeleteResult", why);
    if (!root) return false;
    *result = DeleteObjectsResult();
    for (const auto& c : root->children) {
        if (c->name == "Deleted") {
            result->deleted.push_back(c->childText("Key"));
        } else if (c->name == "Error") {
            // Per-key failures are returned as data; the read itself still succeeds.
            result->errors.push_back({c->childText("Key"), c->childText("Code"), c->childText("Message")});
        }
    }
    return true;
}

// CR, LF and tab become character references because XML parsers turn a literal CR or CRLF into LF
// and may alter whitespace. The other three are the markup characters plus both quote forms.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\r': out += "&#13;"; break;
        case '\n': out += "&#10;"; break;
        case '\t': out += "&#9;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string deleteBody(const std::vector<std::string>& keys, bool quiet) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                      "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    // Quiet asks S3 to list only the keys that failed in its answer.
    if (quiet) out += "<Quiet>true</Quiet>";
    for (const auto& key : keys) {
        out += "<Object><Key>";
        out += escape(keyAsSent(key));
        out += "</Key></Object>";
    }
    out += "</Delete>";
    return out;
}

// Parts are written in the order given, so the caller supplies them in ascending part number as S3
// requires.
std::string completeBody(const std::vector<CompletedPart>& parts) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                      "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (const auto& part : parts) {
        out += "<Part><ETag>";
        out += escape(part.eTag);
        out += "</ETag><PartNumber>";
        out += std::to_string(part.partNumber);
        out += "</PartNumber></Part>";
    }
    out += "</CompleteMultipartUpload>";
    return out;
}

} // namespace kz::s3::xml
