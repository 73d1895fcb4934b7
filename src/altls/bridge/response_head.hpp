// A site's answer header as it came, and the parser that reads it. Every request the bridge
// forwards reads one, and the header is only read back (a few lookups, one pass to write it on),
// so its fields sit in one piece of text in the order they came instead of one node each.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenra::bridge {

class ResponseHead {
  struct Entry {
    boost::beast::http::field name;
    std::uint32_t nameAt, nameLen, valueAt, valueLen;
  };

 public:
  // One field, read through the head it belongs to.
  class Field {
   public:
    boost::beast::http::field name() const { return e_->name; }
    std::string_view name_string() const { return {text_ + e_->nameAt, e_->nameLen}; }
    std::string_view value() const { return {text_ + e_->valueAt, e_->valueLen}; }

   private:
    friend class ResponseHead;
    Field(const char* text, const Entry* e) : text_(text), e_(e) {}
    const char* text_;
    const Entry* e_;
  };

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Field;
    Field operator*() const { return Field(text_, &*it_); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      auto was = *this;
      ++it_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }

   private:
    friend class ResponseHead;
    const_iterator(const char* text, std::vector<Entry>::const_iterator it)
        : text_(text), it_(it) {}
    const char* text_;
    std::vector<Entry>::const_iterator it_;
  };

  unsigned result_int() const { return status_; }
  boost::beast::http::status result() const { return boost::beast::http::int_to_status(status_); }
  std::string_view reason() const { return {text_.data(), reasonLen_}; }
  unsigned version() const { return version_; }

  const_iterator begin() const { return {text_.data(), fields_.begin()}; }
  const_iterator end() const { return {text_.data(), fields_.end()}; }

  // The value of the first field of that name; empty when there is none.
  std::string_view operator[](boost::beast::http::field name) const;
  std::size_t count(boost::beast::http::field name) const;
  void erase(boost::beast::http::field name);

  // For the parser.
  void setStatus(unsigned status, std::string_view reason, unsigned version);
  void add(boost::beast::http::field name, std::string_view nameString, std::string_view value);

 private:
  std::uint32_t keep(std::string_view s);

  std::string text_;  // the reason, then each field's name and value
  std::vector<Entry> fields_;
  std::uint32_t reasonLen_ = 0;
  unsigned status_ = 0;
  unsigned version_ = 11;
};

// Reads a site's answer into a ResponseHead; the body goes where `body` points, as with Beast's
// buffer_body: the parser fills it and moves it on, and stops with need_buffer when it is full.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  struct Body {
    void* data = nullptr;
    std::size_t size = 0;
  } body;

  ResponseHead& head() { return head_; }
  // Fields sent after a chunked body, complete once the parser is done.
  const std::vector<std::pair<std::string, std::string>>& trailers() const { return trailers_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code&) override;
  void on_field_impl(boost::beast::http::field name, string_view nameString, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view s, error_code& ec) override { return fill(s, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view s, error_code& ec) override {
    return fill(s, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t fill(string_view s, error_code& ec);

  ResponseHead head_;
  std::vector<std::pair<std::string, std::string>> trailers_;
};

}  // namespace fenra::bridge
