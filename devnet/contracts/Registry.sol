// SPDX-License-Identifier: MIT
pragma solidity 0.8.28;

import "./Zone.sol";

/// The zarn name registry: the registered zones, each a name with its own record contract and a
/// lease, and the lookup of a record by its full owner name.
contract Registry {
    struct Entry {
        address zone;
        // Seconds since 1970; 0 means no limit. Readers refuse the zone once either has passed.
        uint64 nameExpires;
        uint64 leaseExpires;
    }

    address public owner;

    string[] private names;
    // keccak256(name) => position in names plus one; 0 means not registered.
    mapping(bytes32 => uint256) private slot;
    mapping(bytes32 => Entry) private entries;

    event ZoneRegistered(string name, address zone, uint64 nameExpires, uint64 leaseExpires);
    event LeaseChanged(string name, uint64 nameExpires, uint64 leaseExpires);
    event ZoneRemoved(string name);
    event OwnerChanged(address owner);

    error NotOwner();
    error NoSuchZone(string name);
    error NoZoneContract();

    constructor() {
        owner = msg.sender;
    }

    modifier onlyOwner() {
        if (msg.sender != owner) revert NotOwner();
        _;
    }

    function transferOwnership(address next) external onlyOwner {
        owner = next;
        emit OwnerChanged(next);
    }

    /// Registers a zone (a lower-case name without trailing dot) or replaces its contract and
    /// lease when it is registered already.
    function registerZone(string calldata name, address zone, uint64 nameExpires, uint64 leaseExpires)
        external
        onlyOwner
    {
        if (zone == address(0)) revert NoZoneContract();
        bytes32 h = keccak256(bytes(name));
        if (slot[h] == 0) {
            names.push(name);
            slot[h] = names.length;
        }
        entries[h] = Entry(zone, nameExpires, leaseExpires);
        emit ZoneRegistered(name, zone, nameExpires, leaseExpires);
    }

    function setLease(string calldata name, uint64 nameExpires, uint64 leaseExpires) external onlyOwner {
        bytes32 h = keccak256(bytes(name));
        if (slot[h] == 0) revert NoSuchZone(name);
        entries[h].nameExpires = nameExpires;
        entries[h].leaseExpires = leaseExpires;
        emit LeaseChanged(name, nameExpires, leaseExpires);
    }

    /// Unregisters a zone; the last zone takes its place in the listing.
    function removeZone(string calldata name) external onlyOwner {
        bytes32 h = keccak256(bytes(name));
        uint256 s = slot[h];
        if (s == 0) revert NoSuchZone(name);
        uint256 last = names.length;
        if (s != last) {
            names[s - 1] = names[last - 1];
            slot[keccak256(bytes(names[s - 1]))] = s;
        }
        names.pop();
        delete slot[h];
        delete entries[h];
        emit ZoneRemoved(name);
    }

    /// Every registered zone's name and record contract, in the same order.
    function allZones() external view returns (string[] memory, address[] memory) {
        address[] memory zones = new address[](names.length);
        for (uint256 i = 0; i < names.length; i++) {
            zones[i] = entries[keccak256(bytes(names[i]))].zone;
        }
        return (names, zones);
    }

    /// The zone's two expiry instants (seconds since 1970, 0 = no limit).
    function leaseOf(string calldata name) external view returns (uint64 nameExpires, uint64 leaseExpires) {
        bytes32 h = keccak256(bytes(name));
        if (slot[h] == 0) revert NoSuchZone(name);
        Entry storage e = entries[h];
        return (e.nameExpires, e.leaseExpires);
    }

    /// The record of type recordType (upper case) for the full owner name (lower case, no
    /// trailing dot). The owner belongs to the registered zone with the longest name that equals
    /// it or ends it after a dot; that zone's contract is asked for "relative owner,TYPE", where
    /// the zone itself is the empty relative owner; failing that, for the same relative owner with
    /// a trailing dot (".", "_443._tcp.", "www."). A zone whose lease has expired still resolves:
    /// readers check leaseOf. zone is the contract asked, or zero when no zone holds the owner.
    function resolve(bytes calldata ownerName, bytes calldata recordType)
        external
        view
        returns (bytes memory record, address zone, bool found)
    {
        (bool matched, uint256 start, Entry memory e) = zoneOf(ownerName);
        // The lease is not consulted: like registries that keep a lapsed zone's records
        // readable, this leaves it to readers (leaseOf) to refuse a zone that has lapsed.
        if (!matched) return ("", address(0), false);
        bytes memory relative = start == 0 ? bytes("") : ownerName[0:start - 1];
        (record, found) = Zone(e.zone).record(bytes.concat(relative, ",", recordType));
        if (!found) {
            // A relative owner written with one trailing dot is the same owner: a lone dot for
            // the zone itself, "_443._tcp." for the zone's own key, "www." for www.
            (record, found) = Zone(e.zone).record(bytes.concat(relative, ".,", recordType));
        }
        return (record, e.zone, found);
    }

    /// The longest registered zone name that is ownerName itself or a dot-separated suffix of it;
    /// start is where that suffix begins in ownerName.
    function zoneOf(bytes calldata ownerName) private view returns (bool, uint256, Entry memory) {
        for (uint256 i = 0; i < ownerName.length; i++) {
            if (i != 0 && ownerName[i - 1] != ".") continue;
            bytes32 h = keccak256(ownerName[i:]);
            if (slot[h] != 0) return (true, i, entries[h]);
        }
        Entry memory none;
        return (false, 0, none);
    }
}
