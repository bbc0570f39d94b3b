/*
 * Device grouping of the cloud sync roots, the folders that the extension's
 * cloud sync brings in from other devices and browsers.
 *
 * Written in ES5 for the embedded engine: no Map, no Set, no arrow functions.
 * Collections go back as arrays and arrays of [key, value] pairs.
 *
 * The devices file belongs to the extension's scripts and may take any shape;
 * everything read from it is checked before use, and a device without a usable
 * name or browser falls back to the folder's own name.
 */
var DeviceGrouping = (function () {
    'use strict';

    var NAME_KEYS = ['deviceName', 'name', 'displayName', 'label'];
    var BROWSER_KEYS = ['browser', 'browserName', 'client'];
    var MACHINE_KEYS = ['machineId', 'hostId', 'physicalDeviceId', 'deviceGroupId'];
    var PLATFORM_KEYS = ['platform', 'os'];
    // Device names are made as "<machine> - <browser>", as in "Mac - Safari".
    var NAME_SEPARATOR = ' - ';
    var LABEL_SEPARATOR = ' \u00b7 ';

    function isObject(value) {
        return value !== null && typeof value === 'object' && !Array.isArray(value);
    }

    function hasOwn(object, key) {
        return Object.prototype.hasOwnProperty.call(object, key);
    }

    function trimmed(value) {
        return typeof value === 'string' ? value.trim() : '';
    }

    function firstText(object, keys) {
        for (var i = 0; i < keys.length; i++) {
            if (hasOwn(object, keys[i])) {
                var text = trimmed(object[keys[i]]);
                if (text) {
                    return text;
                }
            }
        }
        return '';
    }

    function sameText(a, b) {
        return a.toLowerCase() === b.toLowerCase();
    }

    // "Chrome", "Chrome and Edge", "Chrome, Edge and Firefox".
    function listText(items) {
        if (items.length <= 1) {
            return items.join('');
        }
        return items.slice(0, -1).join(', ') + ' and ' + items[items.length - 1];
    }

    function describeDevice(id, raw) {
        var known = isObject(raw);
        var device = known ? raw : {};
        var name = firstText(device, NAME_KEYS);
        var browser = firstText(device, BROWSER_KEYS);
        var machine = name;
        var cut = name.lastIndexOf(NAME_SEPARATOR);
        if (cut > 0) {
            var tail = trimmed(name.slice(cut + NAME_SEPARATOR.length));
            if (!browser && tail) {
                browser = tail;
                machine = trimmed(name.slice(0, cut));
            } else if (browser && sameText(tail, browser)) {
                machine = trimmed(name.slice(0, cut));
            }
        }
        if (machine && browser && sameText(machine, browser)) {
            machine = '';
        }
        var machineId = firstText(device, MACHINE_KEYS);
        return {
            id: id,
            known: known,
            machine: machine || firstText(device, PLATFORM_KEYS),
            browser: browser,
            // Browsers of one machine share this key; a device without a
            // machine of its own stands alone.
            machineKey: machineId ? 'id:' + machineId : (machine ? 'name:' + machine.toLowerCase() : 'device:' + id)
        };
    }

    function deviceLabel(info) {
        if (info.machine && info.browser) {
            return info.machine + LABEL_SEPARATOR + info.browser;
        }
        return info.machine || info.browser;
    }

    function deviceSentence(info) {
        if (info.machine && info.browser) {
            return info.browser + ' on ' + info.machine;
        }
        return info.machine || info.browser;
    }

    function readRoots(roots) {
        var result = [];
        var seen = Object.create(null);
        if (!Array.isArray(roots)) {
            return result;
        }
        for (var i = 0; i < roots.length; i++) {
            var root = roots[i];
            if (!isObject(root) || typeof root.id !== 'string' || !root.id || seen[root.id]) {
                continue;
            }
            seen[root.id] = true;
            var deviceId = typeof root.cloudSourceDeviceId === 'string' && root.cloudSourceDeviceId
                ? root.cloudSourceDeviceId : null;
            result.push({id: root.id, name: trimmed(root.name) || 'Synced bookmarks', deviceId: deviceId});
        }
        return result;
    }

    function readDevices(devices, roots) {
        var byId = Object.create(null);
        var order = [];
        if (isObject(devices)) {
            for (var id in devices) {
                if (hasOwn(devices, id) && id) {
                    byId[id] = describeDevice(id, devices[id]);
                    order.push(id);
                }
            }
        }
        for (var i = 0; i < roots.length; i++) {
            var deviceId = roots[i].deviceId;
            if (deviceId !== null && !byId[deviceId]) {
                byId[deviceId] = describeDevice(deviceId, null);
                order.push(deviceId);
            }
        }
        return {byId: byId, order: order};
    }

    function getCloudSyncRootGroupingInfo(roots, devices, localId, opts) {
        var local = typeof localId === 'string' ? localId : '';
        var grouped = !(isObject(opts) && opts.groupSyncedBrowsers === false);
        var rootList = readRoots(roots);
        var known = readDevices(devices, rootList);
        var localInfo = local && known.byId[local] && known.byId[local].known ? known.byId[local] : null;

        function groupKey(info) {
            return grouped ? info.machineKey : 'device:' + info.id;
        }

        // The browsers of each group, as they appear among the roots.
        var visible = [];
        var hidden = [];
        var groupRoots = Object.create(null);
        for (var i = 0; i < rootList.length; i++) {
            var root = rootList[i];
            // This browser's own bookmarks are already shown as its tree.
            if (local && root.deviceId === local) {
                hidden.push(root.id);
                continue;
            }
            visible.push(root.id);
            if (root.deviceId !== null) {
                var key = groupKey(known.byId[root.deviceId]);
                (groupRoots[key] = groupRoots[key] || []).push(root);
            }
        }

        var labels = [];
        var tooltips = [];
        var usedLabels = Object.create(null);
        for (var r = 0; r < rootList.length; r++) {
            var item = rootList[r];
            var info = item.deviceId !== null ? known.byId[item.deviceId] : null;
            var label = '';
            var tooltip;
            if (info === null) {
                tooltip = 'Bookmarks synced from another device.';
            } else if (!info.machine && !info.browser) {
                tooltip = info.known
                    ? 'Bookmarks synced from a device that has not given its name.'
                    : 'Bookmarks synced from a device this browser has not heard from yet.';
            } else {
                var siblings = groupRoots[groupKey(info)] || [];
                label = grouped && siblings.length <= 1 && info.machine ? info.machine : deviceLabel(info);
                tooltip = 'Bookmarks from ' + deviceSentence(info);
                if (localInfo && info.machineKey === localInfo.machineKey) {
                    tooltip += ' (this device)';
                }
                tooltip += '.';
                var others = [];
                for (var s = 0; s < siblings.length; s++) {
                    var other = known.byId[siblings[s].deviceId];
                    if (other.id !== info.id && other.browser) {
                        others.push(other.browser);
                    }
                }
                if (grouped && others.length) {
                    tooltip += ' Synced with ' + listText(others) + ' on the same device.';
                }
            }
            label = label || item.name;
            // Two visible sources with the same label stay apart in the list.
            if (!(local && item.deviceId === local)) {
                var count = (usedLabels[label] || 0) + 1;
                usedLabels[label] = count;
                if (count > 1) {
                    label += ' (' + count + ')';
                }
            }
            labels.push([item.id, label]);
            tooltips.push([item.id, tooltip]);
        }

        var deviceLabels = [];
        for (var d = 0; d < known.order.length; d++) {
            var deviceInfo = known.byId[known.order[d]];
            deviceLabels.push([deviceInfo.id, deviceLabel(deviceInfo) || 'Unnamed device']);
        }

        var result = {
            visibleFolderIds: visible,
            hiddenFolderIds: hidden,
            folderLabels: labels,
            folderTooltips: tooltips,
            deviceLabels: deviceLabels
        };

        // The other browsers of this machine that sync with this one.
        if (grouped && localInfo) {
            var synced = [];
            for (var o = 0; o < known.order.length; o++) {
                var candidate = known.byId[known.order[o]];
                if (candidate.known && candidate.id !== localInfo.id &&
                        candidate.machineKey === localInfo.machineKey) {
                    synced.push(candidate.browser || deviceLabel(candidate) || 'another browser');
                }
            }
            if (synced.length) {
                result.localBrowserSyncInfo = {
                    syncedCount: synced.length,
                    tooltip: 'Synced with ' + listText(synced) + ' on this device.'
                };
            }
        }

        Object.defineProperty(result, 'devices', {value: known.byId, enumerable: false});
        Object.defineProperty(result, 'localId', {value: local, enumerable: false});
        return result;
    }

    function cloudSourceTooltip(deviceId, r) {
        var devices = isObject(r) && r.devices ? r.devices : null;
        if (typeof deviceId !== 'string' || !deviceId || devices === null || !devices[deviceId]) {
            return 'Synced from another device.';
        }
        if (deviceId === r.localId) {
            return 'Synced from this browser.';
        }
        var info = devices[deviceId];
        if (!info.known) {
            return 'Synced from another device.';
        }
        var sentence = deviceSentence(info);
        return sentence ? 'Synced from ' + sentence + '.' : 'Synced from a device that has not given its name.';
    }

    return {
        getCloudSyncRootGroupingInfo: getCloudSyncRootGroupingInfo,
        cloudSourceTooltip: cloudSourceTooltip
    };
}());
