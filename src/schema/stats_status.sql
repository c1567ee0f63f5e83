CREATE TABLE IF NOT EXISTS `stats_status` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `netid` varchar(64) NOT NULL COMMENT '网络标识',
  `nodeid` int NOT NULL COMMENT '节点编号',
  `sn` varchar(64) NOT NULL COMMENT '设备序列号',
  `ver` varchar(64) NOT NULL COMMENT '固件版本号',
  `prop` varchar(64) NOT NULL COMMENT '指标名称',
  `val` float NOT NULL COMMENT '统计量',
  `stats_date` varchar(10) NOT NULL COMMENT '统计日期',
  PRIMARY KEY (`id`),
  UNIQUE KEY `date_device` (`sn`, `netid`, `nodeid`, `prop`, `stats_date`, `ver`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='统计聚合：运行状态统计'
