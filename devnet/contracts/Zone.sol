// SPDX-License-Identifier: MIT
pragma solidity 0.8.28;

/// The records of one registered zone. Each record is keyed "owner,TYPE": the owner relative to
/// the zone's name (empty for the zone itself, "www" or "_443._tcp.shop" for names below it) and
/// the record type in upper case. The value is the record text, "cache seconds,data,...".
contract Zone {
    address public owner;
    string public name;

    string[] private keys;
    bytes[] private values;
    // keccak256(key) => position in keys/values plus one; 0 means absent.
    mapping(bytes32 => uint256) private slot;

    event RecordSet(string key, bytes value);
    event RecordRemoved(string key);
    event OwnerChanged(address owner);

    error NotOwner();
    error NoSuchRecord(string key);

    /// The owner is named rather than taken from the sender so that a zone can be created through
    /// a CREATE2 factory, at an address that depends only on its name and code.
    constructor(string memory zoneName, address zoneOwner) {
        owner = zoneOwner;
        name = zoneName;
    }

    modifier onlyOwner() {
        if (msg.sender != owner) revert NotOwner();
        _;
    }

    function transferOwnership(address next) external onlyOwner {
        owner = next;
        emit OwnerChanged(next);
    }

    /// Creates or replaces the record under key.
    function setRecord(string calldata key, bytes calldata value) external onlyOwner {
        bytes32 h = keccak256(bytes(key));
        uint256 s = slot[h];
        if (s == 0) {
            keys.push(key);
            values.push(value);
            slot[h] = keys.length;
        } else {
            values[s - 1] = value;
        }
        emit RecordSet(key, value);
    }

    /// Removes the record under key; the last record takes its place in the listing.
    function removeRecord(string calldata key) external onlyOwner {
        bytes32 h = keccak256(bytes(key));
        uint256 s = slot[h];
        if (s == 0) revert NoSuchRecord(key);
        uint256 last = keys.length;
        if (s != last) {
            keys[s - 1] = keys[last - 1];
            values[s - 1] = values[last - 1];
            slot[keccak256(bytes(keys[s - 1]))] = s;
        }
        keys.pop();
        values.pop();
        delete slot[h];
        emit RecordRemoved(key);
    }

    /// The record under key and whether it exists.
    function record(bytes calldata key) external view returns (bytes memory value, bool found) {
        uint256 s = slot[keccak256(key)];
        if (s == 0) return ("", false);
        return (values[s - 1], true);
    }

    /// Every record: the keys and the record texts in the same order.
    function allRecords() external view returns (string[] memory, bytes[] memory) {
        return (keys, values);
    }
}
